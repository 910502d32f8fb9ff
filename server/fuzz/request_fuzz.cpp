// The request helpers over a fuzzed target, header list and body: each answer keeps its
// documented shape (a path without its query, decoded parts that are UTF-8, numbers exactly as
// written, header values that are header text, administration ids that rebuild their path, a
// body read as the JSON reader reads it).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "check.hpp"
#include "http/message/request.hpp"

namespace {

using velk::fuzz::check;
namespace message = velk::http::message;

// Ends in a slash so that an id can be appended directly when a path is rebuilt.
constexpr std::string_view kAdminPrefix = "/admin/tenant/";
// Serves both as the names given to headers and as the names looked up, so a header sent as
// X-Tenant-ID is also asked for as x-tenant-id.
constexpr std::string_view kNames[] = {"authorization", "Authorization", "x-tenant-id",
                                       "X-Tenant-ID",   "content-type",  "x-other"};

bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Among repeated headers the earliest wins. The pointer refers into `headers` and holds only while
// that list is unchanged; null means no such header.
const message::Header* first_named(const message::Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (lower_equal(header.name, name)) return &header;
  }
  return nullptr;
}

// Allows tab and 0x20 to 0x7e, so DEL (0x7f) and bytes from 0x80 up are refused. An empty value
// passes.
bool every_byte_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

void check_target(std::string_view target) {
  const std::string_view path = message::request_path(target);
  check(path.find('?') == std::string_view::npos, "a path holds no query");
  check(!path.empty(), "a path is never empty");
  // The checks above hold for any target, even an empty one; those below are made only for targets
  // that start with a slash.
  if (!target.starts_with('/')) return;
  // Without a '?' find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
  const std::string_view before_query = target.substr(0, target.find('?'));
  check(path == (before_query.empty() ? "/" : before_query), "an origin-form path as sent");

  const message::QueryMap query = message::parse_query(target);
  if (target.find('?') == std::string_view::npos) check(query.empty(), "no query, no pairs");
  for (const auto& [name, value] : query) {
    // Must hold even for an escape such as %ff, whose byte alone is not UTF-8.
    check(velk::text::is_valid_utf8(name) && velk::text::is_valid_utf8(value),
          "decoded query parts are UTF-8");
  }
  const auto value = message::query_value(query, "tenant");
  if (value) check(query.at("tenant") == *value, "query_value answers the map's value");

  const std::string decoded = message::percent_decode(target);
  check(decoded.size() <= target.size(), "decoding never lengthens");
  // This also means a '+' stays a '+' in `percent_decode`.
  if (target.find('%') == std::string_view::npos) check(decoded == target, "no escape, no change");
}

void check_number(std::string_view text) {
  const auto n = message::query_u64(text);
  std::string_view digits = text;
  // from_chars takes no plus sign, so one is removed first: "+7" reads as 7, while "++7" still
  // holds a sign and is no number.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t expected = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  // The end test refuses "12a", where from_chars stops after 12, and `ec` refuses overflow:
  // 18446744073709551615 is the last number taken.
  const bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                     digits.find_first_not_of("0123456789") == std::string_view::npos;
  check(n.has_value() == whole, "a number exactly when the text is one", text);
  if (n) check(*n == expected, "the number as written", text);
  check(message::query_flag(text) == (text == "1" || text == "true"), "the flag rule");
}

void check_headers(const message::Headers& headers) {
  for (std::string_view name : kNames) {
    const auto value = message::header_text(headers, name);
    const auto* first = first_named(headers, name);
    // A first header with a bad value gives nothing, even when a later one of the same name would
    // be readable.
    check(value.has_value() == (first != nullptr && every_byte_header_text(first->value)),
          "header_text answers the first header of the name when it is header text");
    if (value) check(*value == first->value, "header_text gives the value as received");
    if (first != nullptr) {
      check(message::is_header_text(first->value) == every_byte_header_text(first->value),
            "the header text rule");
    }
  }
  const auto secret = message::bearer_secret(headers);
  const auto authorization = message::header_text(headers, "authorization");
  // The prefix is matched exactly, in its letter case and with its space. "Bearer " alone gives an
  // empty secret, not an absent one.
  check(secret.has_value() == (authorization && authorization->starts_with("Bearer ")),
        "a bearer secret exactly after \"Bearer \"");
  // 7 is the length of "Bearer " with its space.
  if (secret) check(*secret == authorization->substr(7), "the secret as sent");
}

// Checks only paths that match; a path the matchers turn down is not examined.
void check_admin_paths(std::string_view path) {
  if (auto ids = message::match_admin_key_path(path)) {
    check(!ids->core_id.empty() && !ids->item_id.empty(), "key path ids are not empty");
    // Equality leaves no room for anything after the item id, unlike the agent path below.
    check(std::string(kAdminPrefix) + ids->core_id + "/keys/" + ids->item_id == path,
          "key path ids rebuild the path");
  }
  if (auto ids = message::match_admin_agent_path(path)) {
    check(!ids->item_id.empty() && ids->item_id.find('/') == std::string::npos,
          "an agent id is one non-empty segment");
    const std::string start = std::string(kAdminPrefix) + ids->core_id + "/agents/" + ids->item_id;
    // An agent path may go on after the id, but only at a slash: with id "b", "/agents/b/x" fits
    // and "/agents/bc" does not.
    check(path == start || path.starts_with(start + "/"), "agent path ids rebuild the path");
  }
}

void check_body(std::string_view body) {
  const auto read = message::parse_json_body(body);
  // The empty body has its own answer, null, so it is settled before the comparison with the JSON
  // reader.
  if (body.empty()) {
    check(read.has_value() && read->is_null(), "the empty body is null");
    return;
  }
  const auto direct = velk::json::parse(body);
  check(read.has_value() == direct.has_value(), "a body reads as the JSON reader reads it");
  if (read) {
    check(*read == *direct, "a body's value is the reader's");
  } else {
    check(read.error().text == "parse body: " + direct.error().text, "a body's refusal text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string target = input.ConsumeRandomLengthString(512);
  message::Headers headers;
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < count; ++i) {
    message::Header header;
    header.name = input.PickValueInArray(kNames);
    header.value = input.ConsumeRandomLengthString(128);
    headers.push_back(std::move(header));
  }
  // Takes all the bytes that are left, so it must come after the other draws.
  const std::string body = input.ConsumeRemainingBytesAsString();

  check_target(target);
  // The target doubles as number text, so an input that starts with digits exercises the number
  // rule although it is no path.
  check_number(target);
  check_headers(headers);
  check_admin_paths(message::request_path(target));
  check_body(body);
  const std::string core = message::request_core_id(headers, message::parse_query(target));
  // Checked only when the header is readable; with a missing or malformed x-tenant-id nothing is
  // claimed about the core.
  if (auto named = message::header_text(headers, "x-tenant-id")) {
    check(core == *named, "the header names the core first");
  }
  return 0;
}
