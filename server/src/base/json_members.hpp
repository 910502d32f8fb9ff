#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

// Reading the members of one JSON object without building a value: for a record reader that
// keeps a few members of each of many texts, such as the lines of a twig file.
namespace velk::json {

// One member's value as read_members() hands it over. Scalars carry their value as parse() reads
// it; arrays and objects carry their kind only (their contents are checked, not kept).
struct MemberValue {
  Node::Kind kind = Node::Kind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;  // kInteger: always negative, as the reader makes integers
  std::uint64_t unsigned_integer = 0;
  double number = 0.0;
  // kString: the decoded text, valid only during the call it is handed over in.
  std::string_view text;
};

// Receives the members of a top-level object in source order, each occurrence of a repeated
// key in its turn, so that a receiver keeping the last one reads what parse() keeps.
class MemberSink {
 public:
  // `key` is the decoded key, valid only during the call.
  virtual void member(std::string_view key, const MemberValue& value) = 0;

 protected:
  ~MemberSink() = default;
};

// Reads `text` with the rules of parse(), failing exactly when it fails and with the same error
// texts and positions. When the text is an object, hands each member to `sink` as it is read,
// before the text is known to be valid: a receiver must drop what it kept when the call fails.
// True when the text is an object.
[[nodiscard]] Result<bool> read_members(std::string_view text, MemberSink& sink);

}  // namespace velk::json
