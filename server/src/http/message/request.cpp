/*
 * Takes a request apart into the values handlers work with: path, query map, header text, ids from
 * administration paths and the JSON body. Targets are cut at their delimiters first and only query
 * names and values are percent-decoded, so an encoded delimiter never splits anything. Lookups
 * return views into the map or headers they were given, which must outlive them. Body readers go
 * through a single read() under a byte limit, pass its failure on unchanged, and treat a null
 * reader like an empty body. The in-memory body keeps the one piece of state, a flag that allows
 * it to be read once.
 */
#include "http/message/request.hpp"

#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/text.hpp"
#include "envcfg/envcfg.hpp"

namespace velk::http::message {
namespace {

// The closing slash is part of the prefix, so what remains after it starts directly with the core
// id.
constexpr std::string_view kAdminTenantPrefix = "/admin/tenant/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on ASCII alone and ignores the locale; other bytes come back unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string decoded_text(std::string_view part) {
  std::string decoded = percent_decode(part);
  if (!text::is_valid_utf8(decoded)) decoded.clear();
  return decoded;
}

// The segments of the rest of an administration path, split at every "/".
std::optional<std::vector<std::string_view>> admin_segments(std::string_view path) {
  if (!path.starts_with(kAdminTenantPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kAdminTenantPrefix.size());
  std::vector<std::string_view> segments;
  // Empty segments are kept: "a/keys/" gives "a", "keys" and "", and an empty rest gives one empty
  // segment. When no slash is left, substr with npos takes everything that remains.
  for (;;) {
    const std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

// "/admin/tenant/{core}/{kind}/{item}": exactly three segments, both ids non-empty.
std::optional<AdminPathIds> admin_item_path(std::string_view path, std::string_view kind) {
  const auto segments = admin_segments(path);
  if (!segments || segments->size() != 3) return std::nullopt;
  const auto& s = *segments;
  // The empty checks matter because "a/keys/" also has three segments; "a/keys/k/" has four and
  // has already been turned away.
  if (s[0].empty() || s[1] != kind || s[2].empty()) return std::nullopt;
  return AdminPathIds{std::string(s[0]), std::string(s[2])};
}

}  // namespace

Error body_too_large_error(std::uint64_t length, std::uint64_t limit) {
  return Error{fmt::format("Body too large: {} bytes > {} bytes", length, limit),
               ErrorKind::kBodyTooLarge};
}

Error read_body_error(std::string_view cause) { return Error{fmt::format("read body: {}", cause)}; }

boost::asio::awaitable<Result<std::string>> StringBody::read(std::uint64_t limit) {
  if (read_) co_return tl::unexpected(read_body_error("body already read"));
  // Set before the size check, so a body refused as too large counts as read as well.
  read_ = true;
  if (bytes_.size() > limit) co_return tl::unexpected(body_too_large_error(bytes_.size(), limit));
  co_return std::move(bytes_);
}

std::string_view request_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (path.size() >= scheme.size() &&
        equals_ignoring_case(path.substr(0, scheme.size()), scheme)) {
      path.remove_prefix(scheme.size());
      const std::size_t slash = path.find('/');
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
      break;
    }
  }
  return path.empty() ? std::string_view("/") : path;
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Both digits must lie inside the input: in "%41" the last index is 2 and the size 3, so it
    // decodes, while a trailing "%4" is copied as it stands.
    if (bytes[i] == '%' && i + 2 < bytes.size()) {
      const int high = hex_value(bytes[i + 1]);
      const int low = hex_value(bytes[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%41" this is 4 * 16 + 1 = 65, the letter "A". The index then skips the two digits,
        // and the loop's own step passes the "%".
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    // After a bad escape only the "%" is copied, and the next byte is looked at afresh, so "%%41"
    // becomes "%A".
    out.push_back(bytes[i]);
  }
  return out;
}

QueryMap parse_query(std::string_view target) {
  QueryMap query;
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    // Splitting comes before decoding: "a=1%262&b" gives the segments "a=1%262" and "b". The first
    // is stored as "a" with "1&2", the second has no "=" and is dropped.
    const std::string_view segment = rest.substr(0, amp);
    const std::size_t eq = segment.find('=');
    if (eq != std::string_view::npos) {
      query.insert_or_assign(decoded_text(segment.substr(0, eq)),
                             decoded_text(segment.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return query;
}

std::optional<std::string_view> query_value(const QueryMap& query, std::string_view name) {
  const auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::uint64_t> query_u64(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return envcfg::parse_u64(*value);
}

std::optional<bool> query_flag(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return *value == "1" || *value == "true";
}

bool is_header_text(std::string_view value) {
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up are negative, so the range test is made on the
    // unsigned value.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string_view> header_text(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (!equals_ignoring_case(header.name, name)) continue;
    // The first header of that name decides: if its value is refused, a later one with the same
    // name is not tried.
    if (!is_header_text(header.value)) return std::nullopt;
    return std::string_view(header.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer_secret(const Headers& headers) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::optional<std::string_view> value = header_text(headers, "authorization");
  if (!value || !value->starts_with(kBearer)) return std::nullopt;
  // A value of exactly "Bearer " gives an empty secret rather than nullopt, so callers must expect
  // an empty view.
  return value->substr(kBearer.size());
}

std::string request_core_id(const Headers& headers, const QueryMap& query) {
  // A header whose value is not header text counts as absent here, so the query parameter is
  // consulted next.
  if (const auto header = header_text(headers, "x-tenant-id")) return std::string(*header);
  if (const auto tenant = query_value(query, "tenant")) return std::string(*tenant);
  return "default";
}

std::optional<std::string> match_admin_core_path(std::string_view path, std::string_view suffix,
                                                 CoreIdRule is_valid_core_id) {
  if (!path.starts_with(kAdminTenantPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kAdminTenantPrefix.size());
  // The suffix is looked for after the prefix has been removed, so the two can never overlap in a
  // short path.
  if (!rest.ends_with(suffix)) return std::nullopt;
  rest.remove_suffix(suffix.size());
  // The rule receives all that is left, slashes included, so it alone decides whether something
  // like "a/b" may be an id.
  if (!is_valid_core_id(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<AdminPathIds> match_admin_key_path(std::string_view path) {
  return admin_item_path(path, "keys");
}

std::optional<AdminPathIds> match_admin_agent_path(std::string_view path) {
  return admin_item_path(path, "agents");
}

bool ct_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without a call, as their data pointers may be null.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool list_contains(const std::vector<std::string>& list, std::string_view text) {
  for (const std::string& entry : list) {
    if (entry == text) return true;
  }
  return false;
}

bool api_key_listed(const std::vector<std::string>& keys, std::string_view presented) {
  return list_contains(keys, presented);
}

Result<json::Value> parse_json_body(std::string_view bytes) {
  // Handled before the parser, because empty input is not a JSON document.
  if (bytes.empty()) return json::Value(nullptr);
  Result<json::Value> value = json::parse(bytes);
  if (!value) return fail(ErrorKind::kBadBody, "parse body: {}", value.error().text);
  return value;
}

boost::asio::awaitable<Result<json::Value>> read_json_body(std::shared_ptr<BodyReader> body,
                                                           std::uint64_t limit) {
  if (!body) co_return json::Value(nullptr);
  Result<std::string> bytes = co_await body->read(limit);
  if (!bytes) co_return tl::unexpected(std::move(bytes.error()));
  co_return parse_json_body(*bytes);
}

boost::asio::awaitable<Result<json::Value>> read_json_body(std::shared_ptr<BodyReader> body) {
  // Not a coroutine itself: the limit is fetched when this is called, not when the result is
  // awaited.
  return read_json_body(std::move(body), envcfg::max_body_size());
}

boost::asio::awaitable<Result<std::string>> read_json_text_body(std::shared_ptr<BodyReader> body,
                                                                std::uint64_t limit) {
  if (!body) co_return std::string();
  Result<std::string> bytes = co_await body->read(limit);
  if (!bytes) co_return tl::unexpected(std::move(bytes.error()));
  if (bytes->empty()) co_return std::string();
  // Checks the syntax and keeps the original bytes, which are then moved out as they came; an
  // empty body returns earlier because it would not pass as JSON.
  if (Status checked = json::validate(*bytes); !checked) {
    co_return fail(ErrorKind::kBadBody, "parse body: {}", checked.error().text);
  }
  co_return std::move(*bytes);
}

boost::asio::awaitable<Result<std::string>> read_json_text_body(std::shared_ptr<BodyReader> body) {
  return read_json_text_body(std::move(body), envcfg::max_body_size());
}

}  // namespace velk::http::message
