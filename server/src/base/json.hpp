#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

// The project's one JSON reader and writer. Stored bytes (hash inputs, twig lines, state files)
// depend on the exact text these produce, so nothing else may turn values into text or back.
namespace velk::json {

// The generic value model: objects keep their keys in ascending byte order.
using Value = nlohmann::json;

// Reads exactly one JSON value (RFC 8259, strict): no BOM, only space/tab/CR/LF around tokens,
// nesting deeper than 128 fails, an integer without fraction or exponent that fits u64 (or i64
// when negative) is an integer, every other number a double (-0 is -0.0), a number beyond the
// double range fails, an unpaired surrogate escape fails, invalid UTF-8 fails. A key that occurs
// twice keeps its last value. Error texts end in " at line {} column {}".
[[nodiscard]] Result<Value> parse(std::string_view text);

// Compact text: no white space at all.
[[nodiscard]] std::string dump(const Value& value);
// Pretty text: two-space indentation, ": " after keys, no final line break.
[[nodiscard]] std::string dump_pretty(const Value& value);

// Appending forms of the two above. `indent` is the nesting level the value starts at.
void write(std::string& out, const Value& value);
void write_pretty(std::string& out, const Value& value, int indent = 0);

// Writes `s` as a quoted JSON string: escapes only `"`, `\` and U+0000..U+001F (\b \t \n \f \r,
// else \u00xx lowercase); every other character as raw UTF-8. Never throws.
void write_string(std::string& out, std::string_view s);

// Shortest round-trip form: 1.5, 100.0, -0.0, 1e16, 1e-7, 1000000000000000.0, 0.00001.
void write_double(std::string& out, double d);

}  // namespace velk::json
