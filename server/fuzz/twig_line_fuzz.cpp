// One twig line read back as a message: every field is the line's member of the right JSON type
// or its default, the ids only from whole non-negative integers, "deleted" only when asked for
// and only a literal true; the line written back from what was read reads back to the same
// message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "check.hpp"
#include "message/record.hpp"

namespace {

using velk::fuzz::check;
namespace json = velk::json;
using velk::message::LoadedMessage;
using velk::message::TwigLine;

// States the text rule apart from the reader under test: an absent member, a null or a number all
// give the fallback, and an empty string is kept as read.
std::string expected_text(const json::Value& line, const char* key, const char* fallback) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// A number held as signed or floating point, such as -1 or 1.5, gives nothing, and so does a
// quoted "7"; only an unsigned integer becomes an id.
std::optional<std::uint64_t> expected_id(const json::Value& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool same_message(const LoadedMessage& a, const LoadedMessage& b) {
  return a.entry_hash == b.entry_hash && a.session_id == b.session_id && a.type == b.type &&
         a.timestamp == b.timestamp && a.content == b.content && a.twig_id == b.twig_id &&
         a.twig_pos == b.twig_pos && a.source_id == b.source_id && a.deleted == b.deleted;
}

// The value may be any JSON, so arrays and scalars are settled first against a default message;
// the member lookups below then need an object.
void check_fields(const json::Value& line, const LoadedMessage& m, bool read_deleted) {
  if (!line.is_object()) {
    check(same_message(m, LoadedMessage{}), "a line that is no object gives every default");
    return;
  }
  check(m.entry_hash == expected_text(line, "entryHash", ""), "entryHash as read");
  check(m.session_id == expected_text(line, "sessionId", ""), "sessionId as read");
  check(m.type == expected_text(line, "type", "unknown"), "type as read");
  check(m.timestamp == expected_text(line, "timestamp", ""), "timestamp as read");
  check(m.content == expected_text(line, "content", ""), "content as read");
  check(m.twig_id == expected_id(line, "twigId"), "twigId only from a whole unsigned integer");
  check(m.twig_pos == expected_id(line, "twigPos"), "twigPos only from a whole unsigned integer");
  auto source = line.find("sourceId");
  // Only the presence of sourceId is compared here; its text is covered by the write and reread at
  // the end.
  check(m.source_id.has_value() == (source != line.end() && source->is_string()),
        "sourceId only from a string");
  auto deleted = line.find("deleted");
  const bool literal_true = deleted != line.end() && deleted->is_boolean() && deleted->get<bool>();
  check(m.deleted == (read_deleted && literal_true), "deleted only a literal true, when asked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Input that is not JSON has no line to check, so it ends the run without a failure.
  auto line = json::parse(velk::fuzz::as_text(data, size));
  if (!line) return 0;
  // Both modes run on the same line, so a literal true must show up in one and stay hidden in the
  // other.
  for (const bool read_deleted : {false, true}) {
    const LoadedMessage m = LoadedMessage::from_twig_value(*line, read_deleted);
    check_fields(*line, m, read_deleted);
    const json::Value view = m.to_json_value();
    check(json::parse(json::dump(view)).has_value(), "the message's view writes readable JSON");
  }

  // Read without "deleted", because the line built below is given no such field and is reread in
  // the same mode.
  const LoadedMessage m = LoadedMessage::from_twig_value(*line, false);
  TwigLine back;
  back.content = m.content;
  back.entry_hash = m.entry_hash;
  back.session_id = m.session_id;
  back.source_id = m.source_id;
  back.timestamp = m.timestamp;
  // The line is given a plain number for each id, so an absent id is written as 0 and cannot come
  // back as absent.
  back.twig_id = m.twig_id.value_or(0);
  back.twig_pos = m.twig_pos.value_or(0);
  back.type = m.type;
  const std::string written = back.to_json();
  check(back.to_json(m.content) == written, "the line with its content given apart is the same");
  auto reread = json::parse(written);
  check(reread.has_value(), "a written twig line reads back", written);
  // The expected message takes its ids from the written line: a message without twigId is expected
  // back with 0, and one with 7 still with 7.
  LoadedMessage expected = m;
  expected.twig_id = back.twig_id;
  expected.twig_pos = back.twig_pos;
  check(same_message(LoadedMessage::from_twig_value(*reread, false), expected),
        "a written twig line reads back to the message it was written from", written);
  return 0;
}
