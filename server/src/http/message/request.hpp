#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"

// The small pure functions through which a request is read: query string, headers, core id,
// the owner's administration paths, secret comparison, and the JSON body. None of them takes a
// lock or touches a file; only read_json_body does I/O (through the request's body reader).
namespace velk::http::message {

// Query parameter name to value, both percent-decoded; a name given twice keeps its last value.
using QueryMap = std::unordered_map<std::string, std::string>;

// ---- Target and query ----

// The path part of a request target: everything before the first "?", not decoded and not
// normalised. An absolute-form target ("http://host/p?q") gives its path ("/p"); an empty
// path gives "/".
[[nodiscard]] std::string_view request_path(std::string_view target);

// Copies `bytes`, replacing every "%" followed by two hexadecimal digits with the byte of that
// value. Any other "%" stays, and what follows it is handled as ordinary input ("%4g" stays
// "%4g"); "+" stays "+". Never fails; the result need not be UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view bytes);

// The query of `target` (after its first "?") as a map: split at every "&"; a segment without
// "=" is skipped; otherwise it splits at its first "=" into name and value, each decoded with
// percent_decode, and a decoded part that is not valid UTF-8 becomes the empty text (the pair is
// kept). No "?" gives an empty map.
[[nodiscard]] QueryMap parse_query(std::string_view target);

// The value of `name` in `query`, or nullopt. The view points into `query`.
[[nodiscard]] std::optional<std::string_view> query_value(const QueryMap& query,
                                                          std::string_view name);

// An unsigned number: an optional single leading "+" then decimal digits only, at most
// 18446744073709551615. nullopt for an absent or empty value, a lone "+", a "-", any other
// character and overflow; the caller applies its default.
[[nodiscard]] std::optional<std::uint64_t> query_u64(std::optional<std::string_view> value);

// nullopt for an absent value; true for exactly "1" or "true"; false for any other text.
[[nodiscard]] std::optional<bool> query_flag(std::optional<std::string_view> value);

// ---- Headers ----

// True when every byte of `value` is a tab or visible ASCII from space to "~".
[[nodiscard]] bool is_header_text(std::string_view value);

// The first header named `name` (letter case ignored) as text, or nullopt when there is none or
// when its value holds a byte that is_header_text refuses. The view points into `headers`.
[[nodiscard]] std::optional<std::string_view> header_text(const Headers& headers,
                                                          std::string_view name);

// The bearer secret of the "authorization" header: its text after exactly "Bearer " (capital B,
// one space; nothing trimmed). nullopt when the header is absent, not header text, shorter than
// 7 bytes or begins otherwise. The view points into `headers`.
[[nodiscard]] std::optional<std::string_view> bearer_secret(const Headers& headers);

// The core id a request names, not validated: the "x-tenant-id" header when it is header text
// (even when empty); else the query parameter "tenant" when present (even when empty); else
// "default".
[[nodiscard]] std::string request_core_id(const Headers& headers, const QueryMap& query);

// ---- Administration paths (all below "/admin/tenant/") ----

// The core id rule the caller applies; true when `id` is a valid core id.
using CoreIdRule = bool (*)(std::string_view id);

// The core id of "/admin/tenant/" + id + `suffix` (with an empty suffix the whole rest is the
// id), when `is_valid_core_id` accepts it; otherwise nullopt.
[[nodiscard]] std::optional<std::string> match_admin_core_path(std::string_view path,
                                                               std::string_view suffix,
                                                               CoreIdRule is_valid_core_id);

// Two ids taken from an administration path.
struct AdminPathIds {
  std::string core_id;
  std::string item_id;  // the key id or the agent id
};

// "/admin/tenant/{core}/keys/{key}": the rest after the prefix must split at "/" into exactly
// three segments, the middle one "keys", both ids non-empty. The core id is not checked against
// the core id rule.
[[nodiscard]] std::optional<AdminPathIds> match_admin_key_path(std::string_view path);

// "/admin/tenant/{core}/agents/{agent}": as match_admin_key_path, the middle segment "agents".
[[nodiscard]] std::optional<AdminPathIds> match_admin_agent_path(std::string_view path);

// ---- Comparisons ----

// Constant-time equality for secrets: different lengths are unequal at once (lengths are not
// hidden); otherwise every byte is examined, whatever the first difference.
[[nodiscard]] bool ct_eq(std::string_view a, std::string_view b);

// True when one entry of `list` equals `text` byte for byte (a plain comparison, not for
// secrets).
[[nodiscard]] bool list_contains(const std::vector<std::string>& list, std::string_view text);
// The API-key gate's membership test: list_contains(keys, presented).
[[nodiscard]] bool api_key_listed(const std::vector<std::string>& keys, std::string_view presented);

// ---- Body ----

// The JSON value of a collected body: the empty body is null; otherwise exactly one JSON value
// (json::parse), failing with "parse body: " followed by the reader's error text, of kind
// kBadBody.
[[nodiscard]] Result<json::Value> parse_json_body(std::string_view bytes);

// Reads the whole body through `body` (nullptr: the empty body) within `limit` bytes and parses
// it with parse_json_body. Fails with "Body too large: {} bytes > {} bytes" (kBodyTooLarge),
// "read body: {}" or "parse body: {}" (kBadBody). A body of exactly `limit` bytes is accepted.
boost::asio::awaitable<Result<json::Value>> read_json_body(std::shared_ptr<BodyReader> body,
                                                           std::uint64_t limit);
// The same with the limit from envcfg::max_body_size, read anew for every body.
boost::asio::awaitable<Result<json::Value>> read_json_body(std::shared_ptr<BodyReader> body);

// The body as read_json_body reads it, with the same limit and the same failures, but kept as
// its text (checked with json::validate) for a reader that takes it apart a piece at a time; the
// empty body gives the empty text.
boost::asio::awaitable<Result<std::string>> read_json_text_body(std::shared_ptr<BodyReader> body,
                                                                std::uint64_t limit);
// The same with the limit from envcfg::max_body_size.
boost::asio::awaitable<Result<std::string>> read_json_text_body(std::shared_ptr<BodyReader> body);

}  // namespace velk::http::message
