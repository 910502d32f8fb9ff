#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

// The fixed JSON forms of one message. Hashes and files are reproduced byte for byte by later
// runs, so these forms never change shape: records keep their declared key order, generic values
// their ascending key order.
namespace velk::message {

// Small marker that the single-message append stores with a message, derived from its entry hash.
struct PiAnchor {
  std::string bbp16;            // first character of the entry hash
  std::string hash;             // first 32 characters of the entry hash
  std::string pi_offset = "0";  // always "0"
  std::uint64_t pi_value = 0;   // bbp16 read as one hex digit; 0 when it is not one

  // The anchor of `entry_hash`. Never fails; a short or empty hash gives what it has.
  [[nodiscard]] static PiAnchor from_entry_hash(std::string_view entry_hash);

  // Generic object {bbp16, hash, piOffset, piValue}.
  [[nodiscard]] json::Value to_json_value() const;
};

// One line of the message window file "messages.jsonl". Absent optionals are written as null.
struct MessageRecord {
  std::string entry_hash;
  std::string session_id;
  std::string type;
  std::string timestamp;
  std::string content;
  std::optional<std::string> from;
  std::optional<std::string> from_id;
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  std::optional<std::string> source_id;
  std::optional<std::string> content_hash;
  std::optional<std::string> model;
  std::optional<PiAnchor> pi_anchor;

  // Compact JSON object with all thirteen keys in declared order, no line end.
  [[nodiscard]] std::string to_json() const;
};

// The line of a twig file, which is also the data of the "message" WAL entry. Built as a generic
// value, so its keys come out in ascending byte order.
struct TwigLine {
  std::string content;
  std::string entry_hash;
  std::optional<PiAnchor> pi_anchor;  // single-message appends only; batch items have none
  std::string session_id;
  std::optional<std::string> source_id;  // written as null when absent
  std::string timestamp;
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  std::string type;

  // Generic object; "piAnchor" appears only when set.
  [[nodiscard]] json::Value to_json_value() const;
  // Compact text of to_json_value(), no line end.
  [[nodiscard]] std::string to_json() const;
  // The same text with `content` in place of the content field, which is not read: for a writer
  // whose content lives elsewhere and is too long to copy into a record first.
  [[nodiscard]] std::string to_json(std::string_view content) const;
};

// One message as read back from one twig line. Fields that the line lacks, or holds with another
// JSON type, keep the defaults below.
struct LoadedMessage {
  std::string entry_hash;
  std::string session_id;
  std::string type = "unknown";
  std::string timestamp;
  std::string content;
  std::optional<std::uint64_t> twig_id;   // only a non-negative integer without fraction/exponent
  std::optional<std::uint64_t> twig_pos;  // same rule
  std::optional<std::string> source_id;   // an explicit null reads as absent
  bool deleted = false;                   // only a literal true, and only when asked to read it

  // Reads a parsed twig line. A value that is not an object gives every default. `read_deleted`
  // decides whether the "deleted" member is looked at at all.
  [[nodiscard]] static LoadedMessage from_twig_value(const json::Value& line, bool read_deleted);
  // from_twig_value(*json::parse(line), read_deleted) without building the value: fails exactly
  // when json::parse(line) fails, with its error text. For readers of whole twig files.
  [[nodiscard]] static Result<LoadedMessage> from_twig_text(std::string_view line,
                                                            bool read_deleted);

  // The API view {content, deleted, entryHash, sessionId, sourceId, timestamp, twigId, twigPos,
  // type}; absent sourceId, twigId and twigPos are null.
  [[nodiscard]] json::Value to_json_value() const;
};

}  // namespace velk::message
