#include "message/hash.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "crypto/sha256.hpp"

namespace velk::message {
namespace {

// Long contents are hashed as they are written, a piece at a time, so that hashing a message
// holds no second copy of its content.
constexpr std::size_t kHashPieceBytes = 64 * 1024;

// Only the object's own members go; nested "id"/"timestamp" members are content.
void drop_identity_members(json::Value& object) {
  object.erase("id");
  object.erase("timestamp");
}

// The compact rewrite of a content that the content hash sees as JSON, or nullopt when it sees
// the content as it is.
std::optional<std::string> rewritten_content(std::string_view content) {
  // The blank skip only decides whether to try; the parse sees the whole text, so content led by
  // a non-JSON blank such as U+00A0 fails to parse and stays as it is.
  std::string_view rest = text::trim_start(content);
  if (rest.empty() || (rest.front() != '{' && rest.front() != '[')) return std::nullopt;

  auto parsed = json::parse(content);
  if (!parsed) return std::nullopt;
  json::Value value = std::move(*parsed);

  if (value.is_object()) {
    drop_identity_members(value);
  } else if (value.is_array()) {
    for (auto& element : value) {
      if (element.is_object()) drop_identity_members(element);
    }
  }
  return json::dump(value);
}

// The hash of the compact object {"sessionId":S,"type":T,"content":C} followed by `after` (the
// remaining members and the closing brace, written to the emptied buffer), C streamed.
template <class After>
std::string hash_message_object(std::string_view session_id, std::string_view type,
                                std::string_view content, After&& after) {
  crypto::Sha256 hash;
  std::string text;
  json::ObjectWriter w(text, json::Style::compact());
  w.member("sessionId", session_id);
  w.member("type", type);
  (void)w.key("content");
  hash.update(text);
  json::write_string_pieces(content, kHashPieceBytes,
                            [&](std::string_view piece) { hash.update(piece); });
  text.clear();
  after(w);
  w.close();
  hash.update(text);
  return hash.hex_digest();
}

}  // namespace

std::string entry_hash(std::string_view session_id, std::string_view type, std::string_view content,
                       std::string_view timestamp) {
  // A record, not a generic value: the keys stay in this order.
  return hash_message_object(session_id, type, content,
                             [&](json::ObjectWriter& w) { w.member("timestamp", timestamp); });
}

std::string canonical_content(std::string_view content) {
  std::optional<std::string> rewritten = rewritten_content(content);
  return rewritten ? std::move(*rewritten) : std::string(content);
}

std::string canonical_content_hash(std::string_view session_id, std::string_view type,
                                   std::string_view content, std::string_view /*timestamp*/) {
  const std::optional<std::string> rewritten = rewritten_content(content);
  return hash_message_object(session_id, type, rewritten ? std::string_view(*rewritten) : content,
                             [](json::ObjectWriter&) {});
}

}  // namespace velk::message
