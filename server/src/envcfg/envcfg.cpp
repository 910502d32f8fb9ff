/*
 * Turns raw environment text into typed settings. A numeric getter passes its `NumberRule` through
 * `get`, which looks the variable up, parses it and applies fallback and limits; flag, key and
 * token getters look up a name from the variable table and apply their own rule. The rule
 * functions take the raw value as an argument, so they work without touching the environment.
 * Nothing is stored between calls.
 */
#include "envcfg/envcfg.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/text.hpp"
#include "envcfg/variables.hpp"

namespace velk::envcfg {
namespace {

// These assertions tie each rule in the header to its table entry: changing 268435456 in only one
// of the two places stops the build.
static_assert(spells(var::kMaxBodySize, kMaxBodySize.variable, kMaxBodySize.fallback));
static_assert(spells(var::kMaxImportSize, kMaxImportSize.variable, kMaxImportSize.fallback));
static_assert(spells(var::kMaxWindowMessages, kMaxWindowMessages.variable,
                     kMaxWindowMessages.fallback));
static_assert(spells(var::kMaxMessages, kMaxMessages.variable, kMaxMessages.fallback));
static_assert(spells(var::kCheckpointInterval, kCheckpointInterval.variable,
                     kCheckpointInterval.fallback));
static_assert(spells(var::kIdempotencyTtlMs, kIdempotencyTtlMs.variable,
                     kIdempotencyTtlMs.fallback));
static_assert(spells(var::kMaxActiveTenants, kMaxActiveTenants.variable,
                     kMaxActiveTenants.fallback));
// The ceiling is held to the same table number as the fallback, so the default of 500 cannot be
// moved without moving the limit too.
static_assert(spells(var::kMaxActiveTenants, kMaxActiveTenants.variable,
                     kMaxActiveTenants.clamp_above));
static_assert(spells(var::kWalMaxBytes, kWalMaxBytes.variable, kWalMaxBytes.fallback));
static_assert(spells(var::kWalRotateCheckMs, kWalRotateCheckMs.variable,
                     kWalRotateCheckMs.fallback));
static_assert(spells(var::kWalMaxConcurrentAppends, kWalMaxConcurrentAppends.variable,
                     kWalMaxConcurrentAppends.fallback));
static_assert(spells(var::kHttpIdleTimeoutMs, kHttpIdleTimeoutMs.variable,
                     kHttpIdleTimeoutMs.fallback));
static_assert(spells(var::kHttpHeadTimeoutMs, kHttpHeadTimeoutMs.variable,
                     kHttpHeadTimeoutMs.fallback));

std::uint64_t get(const NumberRule& rule) { return apply(rule, lookup(rule.variable)); }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string_view> lookup(const char* name) {
  // A variable that is set but empty comes back as an empty view, not as nullopt; callers that
  // treat the two alike must do so themselves.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so "" and a lone "+" both end here. A second "+" is rejected
  // by the digit test in the loop.
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 passes, as (max - 5) / 10 is that same
    // number; a 6 lowers the bound to 1844674407370955160 and is rejected.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t apply(const NumberRule& rule, std::optional<std::string_view> raw) {
  const auto parsed = raw ? parse_u64(*raw) : std::nullopt;
  if (!parsed) return rule.fallback;
  if (*parsed == 0 && rule.zero_is_unset) return rule.fallback;
  // Comes before the clamp and has a different result: 65 concurrent appends give the fallback 16,
  // while 1000 active tenants are cut to 500 by the line below.
  if (*parsed > rule.out_of_range_above) return rule.fallback;
  return std::min(*parsed, rule.clamp_above);
}

bool on_flag(std::optional<std::string_view> raw) { return raw && *raw == "1"; }

bool off_flag(std::optional<std::string_view> raw) { return !(raw && *raw == "0"); }

std::vector<std::string> split_key_list(std::string_view raw) {
  std::vector<std::string> keys;
  while (true) {
    const auto comma = raw.find(',');
    // Without a comma, `comma` is npos and `substr` takes the whole rest, so the last part is
    // handled before the loop ends. " a , b,," gives "a", "b" and two empty parts that are
    // dropped.
    const auto part = text::trim(raw.substr(0, comma));
    if (!part.empty()) keys.emplace_back(part);
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return keys;
}

Status check_internal_token(std::optional<std::string_view> token) {
  if (!token) return {};
  if (token->size() != 64) {
    return fail("VELK_INTERNAL_TOKEN must be 64 hex chars (32 bytes), got {}", token->size());
  }
  for (const char c : *token) {
    if (!is_hex_digit(c)) return fail("VELK_INTERNAL_TOKEN must be hex-encoded (0-9, a-f)");
  }
  return {};
}

std::optional<std::string> internal_token() {
  const auto raw = lookup(var::kInternalToken.name);
  // An empty token is folded into "none" here, so `validate_internal_token` accepts it instead of
  // reporting a length of 0.
  if (!raw || raw->empty()) return std::nullopt;
  return std::string(*raw);
}

bool api_key_required() { return on_flag(lookup(var::kApiKeyRequired.name)); }

std::vector<std::string> api_keys() {
  const auto raw = lookup(var::kApiKeys.name);
  if (!raw) return {};
  return split_key_list(*raw);
}

std::uint64_t max_body_size() { return get(kMaxBodySize); }
std::uint64_t max_import_size() { return get(kMaxImportSize); }
std::uint64_t http_idle_timeout_ms() { return get(kHttpIdleTimeoutMs); }
std::uint64_t http_head_timeout_ms() { return get(kHttpHeadTimeoutMs); }
std::uint64_t max_window_messages() { return get(kMaxWindowMessages); }
std::uint64_t max_messages() { return get(kMaxMessages); }
bool index_persist_enabled() { return off_flag(lookup(var::kIndexPersist.name)); }
bool strict_fsync() { return on_flag(lookup(var::kStrictFsync.name)); }
bool groupcommit_fsync() { return on_flag(lookup(var::kGroupCommitFsync.name)); }
bool checkpoint_async() { return off_flag(lookup(var::kCheckpointAsync.name)); }
std::uint64_t checkpoint_interval() { return get(kCheckpointInterval); }
std::uint64_t idempotency_ttl_ms() { return get(kIdempotencyTtlMs); }
std::uint64_t max_active_tenants() { return get(kMaxActiveTenants); }
std::uint64_t wal_max_bytes() { return get(kWalMaxBytes); }
std::uint64_t wal_rotate_check_ms() { return get(kWalRotateCheckMs); }
std::uint64_t wal_max_concurrent_appends() { return get(kWalMaxConcurrentAppends); }

Status validate_internal_token() {
  // The string stays in a named local because the view passed on points into it.
  const auto token = internal_token();
  return check_internal_token(token ? std::optional<std::string_view>(*token) : std::nullopt);
}

}  // namespace velk::envcfg
