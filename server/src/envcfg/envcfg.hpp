#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// The environment getters: one function per VELK_ variable, reading the process environment at
// every call (nothing is cached), parsing it by a fixed rule and applying its default and limits.
// None fails: an unset, non-UTF-8 or unparsable value gives the default. Any thread may call them.
namespace velk::envcfg {

// ---- Rules (pure; the getters below are these applied to one variable) ----

// The value of variable `name`, or nullopt when it is unset or not valid UTF-8. The view points
// into the process environment and stays valid until the environment is changed.
[[nodiscard]] std::optional<std::string_view> lookup(const char* name);

// Number rule: an optional single leading "+" then one or more ASCII digits and nothing else,
// at most 18446744073709551615. Anything else (empty, lone "+", "-", blanks, separators,
// overflow) is nullopt.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);

// How a numeric setting turns its raw value into a number. Applied in this order: unset or
// unparsable gives `fallback`; a parsed 0 gives `fallback` when `zero_is_unset`; a value above
// `out_of_range_above` gives `fallback`; a value above `clamp_above` becomes `clamp_above`.
struct NumberRule {
  const char* variable = "";
  std::uint64_t fallback = 0;
  bool zero_is_unset = false;
  std::uint64_t out_of_range_above = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t clamp_above = std::numeric_limits<std::uint64_t>::max();
};

[[nodiscard]] std::uint64_t apply(const NumberRule& rule, std::optional<std::string_view> raw);

inline constexpr NumberRule kMaxBodySize{"VELK_MAX_BODY_SIZE", 268435456, true};
inline constexpr NumberRule kMaxImportSize{"VELK_MAX_IMPORT_SIZE", 68719476736, true};
inline constexpr NumberRule kMaxWindowMessages{"VELK_MAX_WINDOW_MESSAGES", 5000, true};
inline constexpr NumberRule kMaxMessages{"VELK_MAX_MESSAGES", 0};
// 0 would reach a modulo on the append path, so it reads as unset.
inline constexpr NumberRule kCheckpointInterval{"VELK_CHECKPOINT_INTERVAL", 10000, true};
inline constexpr NumberRule kIdempotencyTtlMs{"VELK_IDEMPOTENCY_TTL_MS", 60000};
inline constexpr NumberRule kMaxActiveTenants{"VELK_MAX_ACTIVE_TENANTS", 500, true,
                                              std::numeric_limits<std::uint64_t>::max(), 500};
inline constexpr NumberRule kWalMaxBytes{"VELK_WAL_MAX_BYTES", 524288};
inline constexpr NumberRule kWalRotateCheckMs{"VELK_WAL_ROTATE_CHECK_MS", 1000};
inline constexpr NumberRule kWalMaxConcurrentAppends{"VELK_WAL_MAX_CONCURRENT_APPENDS", 16, true,
                                                     64};
inline constexpr NumberRule kHttpIdleTimeoutMs{"VELK_HTTP_IDLE_TIMEOUT_MS", 120000, true};
inline constexpr NumberRule kHttpHeadTimeoutMs{"VELK_HTTP_HEAD_TIMEOUT_MS", 60000, true};

// On-flag: true only for exactly "1"; unset and every other value are false.
[[nodiscard]] bool on_flag(std::optional<std::string_view> raw);
// Off-flag: false only for exactly "0"; unset and every other value are true.
[[nodiscard]] bool off_flag(std::optional<std::string_view> raw);

// The key list rule: split at every ",", trim each part of Unicode white space, drop empty
// parts; duplicates and order are kept.
[[nodiscard]] std::vector<std::string> split_key_list(std::string_view raw);

// The start-up token check on a token as `internal_token` returns it: none passes; otherwise
// it must be 64 bytes ("VELK_INTERNAL_TOKEN must be 64 hex chars (32 bytes), got {}" with the
// byte length) of ASCII hexadecimal digits, either case ("VELK_INTERNAL_TOKEN must be
// hex-encoded (0-9, a-f)"). The length is checked first.
[[nodiscard]] Status check_internal_token(std::optional<std::string_view> token);

// ---- Getters ----

// VELK_INTERNAL_TOKEN unchanged (no trimming); unset or empty gives nullopt.
[[nodiscard]] std::optional<std::string> internal_token();
// VELK_API_KEY_REQUIRED, on-flag.
[[nodiscard]] bool api_key_required();
// VELK_API_KEYS by the key list rule; unset gives the empty list.
[[nodiscard]] std::vector<std::string> api_keys();
// VELK_MAX_BODY_SIZE in bytes: default and 0 give 268435456.
[[nodiscard]] std::uint64_t max_body_size();
// VELK_MAX_IMPORT_SIZE in bytes, the bound of a streamed POST /import: default and 0 give
// 68719476736 (64 GiB).
[[nodiscard]] std::uint64_t max_import_size();
// VELK_MAX_WINDOW_MESSAGES: default and 0 give 5000; never 0.
[[nodiscard]] std::uint64_t max_window_messages();
// VELK_MAX_MESSAGES: default 0, which means pruning is disabled.
[[nodiscard]] std::uint64_t max_messages();
// VELK_INDEX_PERSIST, off-flag.
[[nodiscard]] bool index_persist_enabled();
// VELK_STRICT_FSYNC, on-flag.
[[nodiscard]] bool strict_fsync();
// VELK_GROUPCOMMIT_FSYNC, on-flag.
[[nodiscard]] bool groupcommit_fsync();
// VELK_CHECKPOINT_ASYNC, off-flag.
[[nodiscard]] bool checkpoint_async();
// VELK_CHECKPOINT_INTERVAL in messages: default and 0 give 10000; never 0.
[[nodiscard]] std::uint64_t checkpoint_interval();
// VELK_IDEMPOTENCY_TTL_MS in milliseconds: default 60000; 0 stays 0.
[[nodiscard]] std::uint64_t idempotency_ttl_ms();
// VELK_MAX_ACTIVE_TENANTS: default and 0 give 500; at most 500.
[[nodiscard]] std::uint64_t max_active_tenants();
// VELK_WAL_MAX_BYTES in bytes: default 524288; 0 stays 0.
[[nodiscard]] std::uint64_t wal_max_bytes();
// VELK_WAL_ROTATE_CHECK_MS in milliseconds: default 1000; 0 stays 0.
[[nodiscard]] std::uint64_t wal_rotate_check_ms();
// VELK_WAL_MAX_CONCURRENT_APPENDS: 1 to 64 unchanged, anything else 16. The append semaphore
// reads it once, when it is built.
[[nodiscard]] std::uint64_t wal_max_concurrent_appends();

// VELK_HTTP_IDLE_TIMEOUT_MS: how long a kept-alive connection may wait for its next request;
// default and 0 give 120000.
[[nodiscard]] std::uint64_t http_idle_timeout_ms();
// VELK_HTTP_HEAD_TIMEOUT_MS: how long a request head may take to arrive, and how long a body may
// stall during a graceful shutdown; default and 0 give 60000.
[[nodiscard]] std::uint64_t http_head_timeout_ms();

// check_internal_token(internal_token()); the start-up sequence logs "Startup aborted: {}" with
// the error text and exits 1 on failure.
[[nodiscard]] Status validate_internal_token();

}  // namespace velk::envcfg
