#include "message/hash.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "crypto/sha256.hpp"

namespace velk::message {
namespace {

// Only the object's own members go; nested "id"/"timestamp" members are content.
void drop_identity_members(json::Value& object) {
  object.erase("id");
  object.erase("timestamp");
}

}  // namespace

std::string entry_hash(std::string_view session_id, std::string_view type, std::string_view content,
                       std::string_view timestamp) {
  // A record, not a generic value: the keys stay in this order.
  std::string text;
  text.reserve(64 + session_id.size() + type.size() + content.size() + timestamp.size());
  json::ObjectWriter w(text, json::Style::compact());
  w.member("sessionId", session_id);
  w.member("type", type);
  w.member("content", content);
  w.member("timestamp", timestamp);
  w.close();
  return crypto::sha256_hex(text);
}

std::string canonical_content(std::string_view content) {
  // The blank skip only decides whether to try; the parse sees the whole text, so content led by
  // a non-JSON blank such as U+00A0 fails to parse and stays as it is.
  std::string_view rest = text::trim_start(content);
  if (rest.empty() || (rest.front() != '{' && rest.front() != '[')) return std::string(content);

  auto parsed = json::parse(content);
  if (!parsed) return std::string(content);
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

std::string canonical_content_hash(std::string_view session_id, std::string_view type,
                                   std::string_view content, std::string_view /*timestamp*/) {
  const std::string canonical = canonical_content(content);
  std::string text;
  text.reserve(48 + session_id.size() + type.size() + canonical.size() * 2);
  json::ObjectWriter w(text, json::Style::compact());
  w.member("sessionId", session_id);
  w.member("type", type);
  w.member("content", canonical);
  w.close();
  return crypto::sha256_hex(text);
}

}  // namespace velk::message
