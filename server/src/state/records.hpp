#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

// The four records inside a core's persisted state. Each is written as a JSON object with its
// keys in declared field order (the field tables in records.cpp are the only code that spells a
// key) and read back by the persisted-record rule below.
namespace velk {

struct SessionInfo {
  std::string id;
  std::optional<std::string> agent_id;  // "agentId"
  std::optional<std::string> model;     // "model"
  std::string created_at;               // "createdAt"
  // Two independent fields, each read and written under its own key only; a record may hold
  // both, one or neither.
  std::optional<std::string> start_time_camel;  // "startTime"
  std::optional<std::string> start_time_snake;  // "start_time"
  std::uint64_t message_count = 0;              // "messageCount"
  std::optional<std::string> last_activity;     // "lastActivity"
  std::optional<std::string> ended_at;          // "endedAt"; null while the session runs

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct Checkpoint {
  std::string session_id;                // "sessionId"
  std::string type;                      // "type"
  std::uint64_t message_count = 0;       // "messageCount"
  json::Box snapshot;                    // "snapshot": any JSON value, null included
  std::optional<std::string> timestamp;  // "timestamp"

  // The compact text: {"sessionId":…,"type":…,"messageCount":…,"snapshot":…,"timestamp":…},
  // no white space, timestamp null when absent, snapshot compact with sorted keys.
  [[nodiscard]] std::string serialize() const;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

struct TwigMeta {
  std::uint64_t twig_id = 0;  // "twigId"
  std::string file;           // "file"
  std::uint64_t count = 0;    // "count"

  friend bool operator==(const TwigMeta&, const TwigMeta&) = default;
};

struct TwigMerkleCacheEntry {
  std::string key;               // "key": "{size}:{mtime ms}"
  std::string root;              // "root"
  std::uint64_t leaf_count = 0;  // "leaf_count"

  friend bool operator==(const TwigMerkleCacheEntry&, const TwigMerkleCacheEntry&) = default;
};

// Appends the record as a JSON object, keys in declared order, absent optional values as null;
// compact or pretty at `style` (so a state-file writer can embed it at its nesting level).
void write_json(std::string& out, const SessionInfo& record, json::Style style = {});
void write_json(std::string& out, const Checkpoint& record, json::Style style = {});
void write_json(std::string& out, const TwigMeta& record, json::Style style = {});
void write_json(std::string& out, const TwigMerkleCacheEntry& record, json::Style style = {});

// The record as a generic object value (for views): the same keys and values, nulls included;
// as a Value its keys are in byte order.
[[nodiscard]] json::Value to_value(const SessionInfo& record);
[[nodiscard]] json::Value to_value(const Checkpoint& record);
[[nodiscard]] json::Value to_value(const TwigMeta& record);
[[nodiscard]] json::Value to_value(const TwigMerkleCacheEntry& record);

// Reads one record from its ordered node by the persisted-record rule (see state::read_fields).
// Errors carry the node's position (" at line {} column {}") when it came from text. On failure
// `out` holds an unspecified partial record; read_record returns none.
[[nodiscard]] Status read_json(const json::Node& node, SessionInfo& out);
[[nodiscard]] Status read_json(const json::Node& node, Checkpoint& out);
[[nodiscard]] Status read_json(const json::Node& node, TwigMeta& out);
[[nodiscard]] Status read_json(const json::Node& node, TwigMerkleCacheEntry& out);

template <class R>
[[nodiscard]] Result<R> read_record(const json::Node& node) {
  R record;
  if (auto status = read_json(node, record); !status) return fail(std::move(status.error()));
  return record;
}

// Reads a record from a generic value (an import document): the same rule, no positions. A
// value holds no repeated keys, so "duplicate field" cannot arise.
template <class R>
[[nodiscard]] Result<R> record_from_value(const json::Value& value) {
  return read_record<R>(json::to_node(value));
}

// Reads a record from JSON text: reader errors and rule errors both carry positions.
template <class R>
[[nodiscard]] Result<R> parse_record(std::string_view text) {
  auto node = json::parse_ordered(text);
  if (!node) return fail(std::move(node.error()));
  return read_record<R>(*node);
}

}  // namespace velk

// The persisted-record rule, for every record reader of the state files:
// - an object is read key by key; keys match exactly; unknown keys are skipped with their value;
// - a known key given twice fails with "duplicate field `{key}`";
// - each value must have its field's JSON type ("invalid type: {found}, expected {what}", or
//   "invalid value: …" for an integer out of range);
// - at the end, the first absent required key in declared order fails with "missing field `{key}`";
// - an array in place of the object holds the fields in declared order; a missing element that
//   has no default fails with "invalid length {index}, expected struct {Name} with {N} elements",
//   and so does an array with more than N elements (index = its length);
// - any other value fails with "invalid type: {found}, expected struct {Name}".
// Positions (" at line {} column {}") point at the repeated key, the closing bracket of the
// record, the extra element or the offending value.
namespace velk::state {

enum class Absent : std::uint8_t {
  kFails,     // required: "missing field" in an object, "invalid length" in an array
  kOptional,  // may be left out of an object; an array must still hold it
  kDefault,   // may be left out of an object and off the end of an array
};

struct FieldSpec {
  std::string_view key;
  Absent absent = Absent::kFails;
};

namespace detail {
using ReadField = Status (*)(void* context, std::size_t index, const json::Node& value);
[[nodiscard]] Status read_fields(const json::Node& node, std::string_view record,
                                 std::span<const FieldSpec> fields, ReadField read, void* context);
}  // namespace detail

// Applies the rule to `node` for the record named `record` ("SessionInfo") with `fields` in
// declared order (at most 64). Calls `read_field(index, value_node)` -> Status for each field
// present, in source order; its error ends the read unchanged (so it should carry the value's
// position, as the helpers below do). Absent fields are left as the caller initialised them.
template <class F>
[[nodiscard]] Status read_fields(const json::Node& node, std::string_view record,
                                 std::span<const FieldSpec> fields, F&& read_field) {
  using Fn = std::remove_reference_t<F>;
  return detail::read_fields(
      node, record, fields,
      [](void* context, std::size_t index, const json::Node& value) -> Status {
        return (*static_cast<Fn*>(context))(index, value);
      },
      const_cast<void*>(static_cast<const void*>(std::addressof(read_field))));
}

// The found value as the error texts name it: "null", "boolean `true`", "integer `5`",
// "floating point `5.0`", "string \"5\"", "sequence", "map".
[[nodiscard]] std::string describe(const json::Node& found);

// "invalid type: {describe(found)}, expected {expected}" plus found's position.
[[nodiscard]] tl::unexpected<Error> invalid_type(const json::Node& found,
                                                 std::string_view expected);
// "invalid value: {describe(found)}, expected {expected}" plus found's position.
[[nodiscard]] tl::unexpected<Error> invalid_value(const json::Node& found,
                                                  std::string_view expected);

// Field readers. Texts take only strings ("a string"); optional texts a string or null ("a
// string or null"); counts only JSON integers from 0 to 2^64-1 ("u64": a negative integer is an
// invalid value, a fraction, exponent or non-number an invalid type); read_u32 the same up to
// 2^32-1 ("u32"); booleans only true or false ("a boolean").
[[nodiscard]] Result<std::string> read_text(const json::Node& node);
[[nodiscard]] Result<std::optional<std::string>> read_optional_text(const json::Node& node);
[[nodiscard]] Result<std::uint64_t> read_count(const json::Node& node);
[[nodiscard]] Result<std::uint32_t> read_u32(const json::Node& node);
[[nodiscard]] Result<bool> read_bool(const json::Node& node);

}  // namespace velk::state
