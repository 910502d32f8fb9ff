/*
 * Writes messages as single JSON objects and reads twig lines back into LoadedMessage.
 * MessageRecord has a member order of its own, while TwigLine writes the sorted order of a generic
 * value. Reading goes either through a parsed value or straight from the text, where
 * json::read_members hands members to TwigLineSink. Both routes must give the same message for the
 * same line, so a rule changed in one has to change in the other. Members of the wrong type fall
 * back to defaults instead of failing the line.
 */
#include "message/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"

namespace velk::message {
namespace {

// Room for the members besides the content, and for the line end that the callers add, so that
// a long line is allocated once.
constexpr std::size_t kLineReserveBytes = 512;

// Takes both letter cases, so 'c' and 'C' give 12. A character that is no hex digit gives 0, which
// the caller cannot tell from a real '0'.
std::uint64_t hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint64_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint64_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint64_t>(c - 'A' + 10);
  return 0;
}

// An absent value becomes an explicit null, so the key stays in the written object.
json::Value optional_value(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value optional_value(const std::optional<std::uint64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// The fallback covers a missing key and a value of another type alike. Nothing is converted: a
// number 7 yields the fallback, not "7".
std::string string_member(const json::Value& obj, const char* key, std::string fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Only integers as the reader produces them (no fraction, no exponent) count; 3.0 and 3e0 are
// doubles and do not.
std::optional<std::uint64_t> unsigned_member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A value built in code from a signed integer is stored as signed even when it is 3, which the
  // unsigned test above misses. Negative numbers fall through and count as absent.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// The members from_twig_value reads, each kept by the rule it applies to the generic value: of a
// repeated key the last occurrence counts, and one of another type sets the default.
class TwigLineSink final : public json::MemberSink {
 public:
  TwigLineSink(LoadedMessage& m, bool read_deleted) : m_(m), read_deleted_(read_deleted) {}

  // Every recognised key overwrites its field, even when the new value has the wrong type. So
  // {"twigId":5,"twigId":"x"} ends with no twig_id, just as a generic value holding only the last
  // occurrence would give.
  void member(std::string_view key, const json::MemberValue& v) override {
    const bool is_text = v.kind == json::Node::Kind::kString;
    if (key == "content") {
      text(m_.content, v, "");
    } else if (key == "entryHash") {
      text(m_.entry_hash, v, "");
    } else if (key == "sessionId") {
      text(m_.session_id, v, "");
    } else if (key == "timestamp") {
      text(m_.timestamp, v, "");
    } else if (key == "type") {
      // A line without this key never gets here and keeps the value LoadedMessage starts with, so
      // that initial value has to equal this fallback for both readers to agree.
      text(m_.type, v, "unknown");
    } else if (key == "twigId") {
      m_.twig_id = whole_number(v);
    } else if (key == "twigPos") {
      m_.twig_pos = whole_number(v);
    } else if (key == "sourceId") {
      if (is_text) {
        m_.source_id.emplace(v.text);
      } else {
        // Without the reset, "sourceId":"a" followed by "sourceId":null would keep "a".
        m_.source_id.reset();
      }
    } else if (read_deleted_ && key == "deleted") {
      // Anything but a boolean true stores false, so a later "deleted":1 undoes an earlier true.
      m_.deleted = v.kind == json::Node::Kind::kBool && v.boolean;
    }
  }

 private:
  // Copies the characters into the field, so the message does not depend on v.text after the call.
  static void text(std::string& field, const json::MemberValue& v, std::string_view fallback) {
    field.assign(v.kind == json::Node::Kind::kString ? v.text : fallback);
  }

  // The reader makes integers signed only when they are negative, so only an unsigned one is a
  // non-negative integer.
  static std::optional<std::uint64_t> whole_number(const json::MemberValue& v) {
    if (v.kind == json::Node::Kind::kUnsigned) return v.unsigned_integer;
    return std::nullopt;
  }

  // Borrowed, not owned: the message has to outlive the sink.
  LoadedMessage& m_;
  bool read_deleted_;
};

}  // namespace

// Derives the anchor from the hash text alone; pi_offset keeps its initial value. For a hash
// starting "b950", bbp16 is "b", pi_value is 11 and hash is the first 32 characters. substr clamps
// its length, so a shorter or empty hash gives shorter or empty texts.
PiAnchor PiAnchor::from_entry_hash(std::string_view entry_hash) {
  PiAnchor anchor;
  anchor.bbp16 = std::string(entry_hash.substr(0, 1));
  anchor.hash = std::string(entry_hash.substr(0, 32));
  // front() on an empty view is undefined, hence the test first.
  anchor.pi_value = entry_hash.empty() ? 0 : hex_digit_value(entry_hash.front());
  return anchor;
}

json::Value PiAnchor::to_json_value() const {
  json::Value v = json::Value::object();
  v["bbp16"] = bbp16;
  v["hash"] = hash;
  v["piOffset"] = pi_offset;
  v["piValue"] = pi_value;
  return v;
}

// The order of the calls below is the order in the line; it is not sorted, so moving a call
// changes the written bytes.
std::string MessageRecord::to_json() const {
  std::string out;
  // The content is measured in its escaped form, since quotation marks and control characters make
  // it grow. The other texts are counted raw, with the constant absorbing their escapes; too low a
  // guess costs only another allocation.
  out.reserve(kLineReserveBytes + json::written_string_size(content) + session_id.size() +
              type.size() + timestamp.size() + source_id.value_or("").size());
  json::ObjectWriter w(out, json::Style::compact());
  w.member("entryHash", entry_hash);
  w.member("sessionId", session_id);
  w.member("type", type);
  w.member("timestamp", timestamp);
  w.member("content", content);
  w.member("from", from);
  w.member("from_id", from_id);
  w.member("twigId", twig_id);
  w.member("twigPos", twig_pos);
  w.member("sourceId", source_id);
  w.member("contentHash", content_hash);
  w.member("model", model);
  if (pi_anchor) {
    w.member("piAnchor", pi_anchor->to_json_value());
  } else {
    // The key is written even without an anchor, whereas a TwigLine leaves it out.
    w.member_null("piAnchor");
  }
  w.close();
  return out;
}

// Has to hold the same members as to_json, including the anchor that is left out when absent,
// while an absent sourceId is null.
json::Value TwigLine::to_json_value() const {
  json::Value v = json::Value::object();
  v["content"] = content;
  v["entryHash"] = entry_hash;
  if (pi_anchor) v["piAnchor"] = pi_anchor->to_json_value();
  v["sessionId"] = session_id;
  v["sourceId"] = optional_value(source_id);
  v["timestamp"] = timestamp;
  v["twigId"] = twig_id;
  v["twigPos"] = twig_pos;
  v["type"] = type;
  return v;
}

std::string TwigLine::to_json() const { return to_json(content); }

// content_text takes the place of the content field, which is not read here, so a caller can write
// another text without copying the line.
std::string TwigLine::to_json(std::string_view content_text) const {
  // Written member by member in the byte order of the keys, which is the order of the generic
  // value, without building that value and a copy of the content in it.
  std::string out;
  out.reserve(kLineReserveBytes + json::written_string_size(content_text) + session_id.size() +
              type.size() + timestamp.size() + source_id.value_or("").size());
  // A new member must go in at its sorted place: "model", for example, would belong between
  // "entryHash" and "piAnchor".
  json::ObjectWriter w(out, json::Style::compact());
  w.member("content", content_text);
  w.member("entryHash", entry_hash);
  if (pi_anchor) w.member("piAnchor", pi_anchor->to_json_value());
  w.member("sessionId", session_id);
  w.member("sourceId", source_id);
  w.member("timestamp", timestamp);
  w.member("twigId", twig_id);
  w.member("twigPos", twig_pos);
  w.member("type", type);
  w.close();
  return out;
}

// A value that is not an object gives a default message, not an error.
LoadedMessage LoadedMessage::from_twig_value(const json::Value& line, bool read_deleted) {
  LoadedMessage m;
  if (!line.is_object()) return m;
  m.entry_hash = string_member(line, "entryHash", "");
  m.session_id = string_member(line, "sessionId", "");
  m.type = string_member(line, "type", "unknown");
  m.timestamp = string_member(line, "timestamp", "");
  m.content = string_member(line, "content", "");
  m.twig_id = unsigned_member(line, "twigId");
  m.twig_pos = unsigned_member(line, "twigPos");
  if (auto it = line.find("sourceId"); it != line.end() && it->is_string()) {
    m.source_id = it->get<std::string>();
  }
  // When not asked for, the flag keeps its initial value whatever the line says.
  if (read_deleted) {
    auto it = line.find("deleted");
    m.deleted = it != line.end() && it->is_boolean() && it->get<bool>();
  }
  return m;
}

Result<LoadedMessage> LoadedMessage::from_twig_text(std::string_view line, bool read_deleted) {
  LoadedMessage m;
  TwigLineSink sink(m, read_deleted);
  Result<bool> object = json::read_members(line, sink);
  // The sink may have filled part of m before a failure or a non-object result; neither return
  // below hands that part out.
  if (!object) return fail(std::move(object.error()));
  if (!*object) return LoadedMessage{};
  return m;
}

// Absent positions are written as null, and the anchor does not appear because neither reader
// takes it from the line.
json::Value LoadedMessage::to_json_value() const {
  json::Value v = json::Value::object();
  v["content"] = content;
  v["deleted"] = deleted;
  v["entryHash"] = entry_hash;
  v["sessionId"] = session_id;
  v["sourceId"] = optional_value(source_id);
  v["timestamp"] = timestamp;
  v["twigId"] = optional_value(twig_id);
  v["twigPos"] = optional_value(twig_pos);
  v["type"] = type;
  return v;
}

}  // namespace velk::message
