/*
 * Holds the names, defaults and descriptions of the settings as compile-time data. Each entry in
 * `var` is a constant of its own, which code can use by name, and `kVariables` gathers copies of
 * them into one array that can be walked. Getters for flags, keys and the token take `name`
 * straight from an entry, while the numeric rules in the getters' header repeat name and default
 * and are compared with the entry through `spells` during compilation. A new variable needs both
 * steps, the constant and its line in the array: an entry missing from the array still compiles.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Every environment variable the server reads, in one table: the getters take their names (and,
// where they have one, their numeric defaults) from these entries, so a variable cannot be read
// under a name, or with a default, that the table does not show. The README's settings table is
// checked against this one.
namespace velk::envcfg {

// An aggregate filled by position, so the order of the fields matters to every entry below. `name`
// is a C string because `getenv` needs the terminating NUL; the two texts are only read, so views
// of literals are enough.
struct Variable {
  const char* name = "";
  // As an operator reads it; a numeric default is digits alone, so number_default can read it.
  std::string_view default_text = {};
  // Prose that nothing here parses or checks. A limit quoted in it, such as "at most 500", has to
  // be kept in step with the rule by hand.
  std::string_view effect = {};
  // Read only by test builds or test fixtures; a production run never sets it.
  bool test_only = false;
};

// The numeric default of `variable`; a default that is not plain digits fails to compile.
consteval std::uint64_t number_default(const Variable& variable) {
  // Reaching a `throw` while a consteval function is evaluated makes the program ill-formed, so
  // the message serves as a build error. Without this test an empty text would skip the loop and
  // count as a default of 0.
  if (variable.default_text.empty()) throw "a numeric default needs digits";
  std::uint64_t value = 0;
  for (const char c : variable.default_text) {
    if (c < '0' || c > '9') throw "a numeric default is digits alone";
    // Builds the number from the left: "500" gives 5, then 50, then 500.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// True when a reader that spells its variable's name and numeric default itself, as a constant
// of its own header, spells those of `variable`: a static_assert beside the reader keeps the two
// from drifting apart.
consteval bool spells(const Variable& variable, std::string_view name, std::uint64_t fallback) {
  // Wrapping the name in a view compares the characters; comparing two `const char*` would compare
  // addresses. If the names differ, the default is not evaluated, and the result is false either
  // way.
  return name == std::string_view(variable.name) && fallback == number_default(variable);
}

namespace var {

// ---- Start-up ----
inline constexpr Variable kPort{"VELK_PORT", "18791",
                                "TCP port of the listener; unparsable or above 65535 gives 18791"};
inline constexpr Variable kHost{"VELK_HOST", "127.0.0.1",
                                "listen address: IPv4, or IPv6 in brackets; no host names"};
inline constexpr Variable kBaseDir{"VELK_BASE_DIR", "./data", "the data directory"};
// A default such as "unset" or "on" describes a state and is not a value to parse. Passing such an
// entry to `number_default` or, with a matching name, to `spells` does not compile.
inline constexpr Variable kInternalToken{
    "VELK_INTERNAL_TOKEN", "unset",
    "the owner credential: 64 hex characters, else start-up aborts; unset or empty turns token "
    "authentication off"};

// ---- Access ----
inline constexpr Variable kApiKeyRequired{
    "VELK_API_KEY_REQUIRED", "off",
    "\"1\" with VELK_API_KEYS set: every request but /health needs an x-api-key from that list"};
// Unset gives an empty list in `api_keys`. Blanks around the commas are trimmed and empty parts
// dropped, so a stray comma adds no empty key.
inline constexpr Variable kApiKeys{"VELK_API_KEYS", "unset",
                                   "comma-separated keys for VELK_API_KEY_REQUIRED"};

// ---- HTTP ----
inline constexpr Variable kMaxBodySize{"VELK_MAX_BODY_SIZE", "268435456",
                                       "largest request body in bytes (413 above); 0 = default"};
// 64 GiB, which is 2^36 and does not fit in 32 bits; code that carries this limit needs a 64-bit
// type.
inline constexpr Variable kMaxImportSize{
    "VELK_MAX_IMPORT_SIZE", "68719476736",
    "largest POST /import document in bytes (413 above), streamed to disk; 0 = default"};
// The getters' header has a `NumberRule` of the same name one namespace up.
// `var::kHttpIdleTimeoutMs` is this table entry, the unqualified name is the rule, and both must
// say 120000.
inline constexpr Variable kHttpIdleTimeoutMs{
    "VELK_HTTP_IDLE_TIMEOUT_MS", "120000",
    "how long a kept-alive connection may wait for its next request; 0 = default"};
inline constexpr Variable kHttpHeadTimeoutMs{
    "VELK_HTTP_HEAD_TIMEOUT_MS", "60000",
    "how long a request head may take, and a body may stall during shutdown; 0 = default"};

// ---- Cores ----
inline constexpr Variable kMaxWindowMessages{
    "VELK_MAX_WINDOW_MESSAGES", "5000",
    "recent messages per core kept in memory and in messages.jsonl; 0 = default"};
inline constexpr Variable kWindowTrimBatch{
    "VELK_WINDOW_TRIM_BATCH", "64",
    "surplus documents the window index holds before a trim purges them; 0 = default"};
// Here 0 is a real setting and not a request for the default: the rule leaves `zero_is_unset` off,
// and the default happens to be 0 as well.
inline constexpr Variable kMaxMessages{
    "VELK_MAX_MESSAGES", "0",
    "the count POST /prune reports against (twig files are never shortened); 0 disables it"};
// The 500 is also the `fallback` and the `clamp_above` of the rule, and both are asserted against
// this text. Changing it means changing all three, and the wording of the effect.
inline constexpr Variable kMaxActiveTenants{
    "VELK_MAX_ACTIVE_TENANTS", "500",
    "resident cores before the least recently used are evicted; at most 500, 0 = default"};
// Read as an off-flag, so only the exact value "0" disables it; "off", "false" or "no" leave
// persistence on.
inline constexpr Variable kIndexPersist{
    "VELK_INDEX_PERSIST", "on",
    "\"0\" keeps the search indexes in memory only (no index files written or read)"};
// The getter passes 0 through unchanged, unlike those whose effect says "0 = default".
inline constexpr Variable kIdempotencyTtlMs{
    "VELK_IDEMPOTENCY_TTL_MS", "60000",
    "age at which later keyed writes drop a kept answer; none is replayed after an hour"};
inline constexpr Variable kCheckpointInterval{
    "VELK_CHECKPOINT_INTERVAL", "10000",
    "an automatic checkpoint every this many messages of a core; 0 = default"};
// Another off-flag: anything but an exact "0" keeps the checkpoint in the background.
inline constexpr Variable kCheckpointAsync{
    "VELK_CHECKPOINT_ASYNC", "on",
    "\"0\" makes the append that reaches the interval wait for its automatic checkpoint"};

// ---- Durability and the write-ahead log ----
inline constexpr Variable kGroupCommitFsync{"VELK_GROUPCOMMIT_FSYNC", "off",
                                            "\"1\" syncs WAL and twig appends (fdatasync) and new "
                                            "directories (fsync) before a write is answered"};
// Read as an on-flag, so "true" or "yes" leaves it off; the same goes for `kGroupCommitFsync`
// above.
inline constexpr Variable kStrictFsync{
    "VELK_STRICT_FSYNC", "off",
    "\"1\" fsyncs files replaced whole (state, settings, index files) and new directories"};
inline constexpr Variable kWalBatchWindowMs{
    "VELK_WAL_BATCH_WINDOW_MS", "10",
    "period of the group commit, the longest a queued write waits; read once, at start-up; 0 gives "
    "1 ms"};
inline constexpr Variable kWalBatchMaxEntries{
    "VELK_WAL_BATCH_MAX_ENTRIES", "50",
    "entries that flush a core's batch at once, without waiting for the window; 0 = default"};
// By its effect text this is a second name for `kWalBatchMaxEntries`, so the two defaults of 50
// belong together.
inline constexpr Variable kBatchMax{"VELK_BATCH_MAX", "50",
                                    "the same, read when VELK_WAL_BATCH_MAX_ENTRIES is unset"};
// 512 KiB. The getter hands on a 0 as it is, without going back to the default.
inline constexpr Variable kWalMaxBytes{"VELK_WAL_MAX_BYTES", "524288",
                                       "size in bytes at which a new WAL segment is started"};
inline constexpr Variable kWalRotateCheckMs{"VELK_WAL_ROTATE_CHECK_MS", "1000",
                                            "how often the WAL segment's size is checked"};
// Out of range gives 16 and does not clamp: 65 results in 16, not 64. `kMaxActiveTenants` behaves
// the other way and cuts to its limit.
inline constexpr Variable kWalMaxConcurrentAppends{
    "VELK_WAL_MAX_CONCURRENT_APPENDS", "16",
    "synced appends at once across all cores, 1 to 64; read once, at the first append"};

// ---- Background maintenance ----
inline constexpr Variable kDiskCheckIntervalMs{
    "VELK_DISK_CHECK_INTERVAL_MS", "60000",
    "period of the free-space check; read once, at start-up; 0 = default"};
inline constexpr Variable kHeapCheckInterval{
    "VELK_HEAP_CHECK_INTERVAL", "5000",
    "period of the heap watchdog in ms; read once, at start-up; 0 = default"};
// At 200 bytes a line, the default lets the log reach about 200,000 bytes.
inline constexpr Variable kFsiLogCompact{
    "VELK_FSI_LOG_COMPACT", "1000",
    "full-index log lines (of 200 bytes) before the log is compacted; 0 or \"off\" disables it"};
// The default is a word, so it cannot go through `number_default`. By the list in the effect text,
// "small" stands for 1536 MiB.
inline constexpr Variable kProfile{
    "VELK_PROFILE", "small",
    "heap limit when heap_limit_mb is 0: tiny 512, small 1536, medium 4096, large 8192, xlarge "
    "16384 MiB"};
inline constexpr Variable kHeapPressureTargetPct{
    "VELK_HEAP_PRESSURE_TARGET_PCT", "55",
    "percent of the heap limit the watchdog evicts down to, 10 to 90"};

// ---- Fall-backs of the runtime settings (an override set through /admin/runtime wins) ----
inline constexpr Variable kMaxActiveFullIndices{
    "VELK_MAX_ACTIVE_FULL_INDICES", "3",
    "max_active_full_indices; also fsi_build_parallelism (whose own default is 6)"};
inline constexpr Variable kWindowPersistIntervalMs{"VELK_WINDOW_PERSIST_INTERVAL_MS", "30000",
                                                   "window_persist_interval_ms"};
inline constexpr Variable kPersistDebounceMs{"VELK_PERSIST_DEBOUNCE_MS", "5000",
                                             "persist_debounce_ms"};
// Counts seconds, so 300 is five minutes. It is a different setting from `kCheckpointInterval`,
// which counts messages, and its unit differs from the two entries above, which are in
// milliseconds.
inline constexpr Variable kCheckpointIntervalSecs{"VELK_CHECKPOINT_INTERVAL_SECS", "300",
                                                  "checkpoint_interval_s"};
inline constexpr Variable kMaxInactiveTenantTtl{"VELK_MAX_INACTIVE_TENANT_TTL", "600",
                                                "max_inactive_tenant_ttl_s"};
// The default 0 leaves the heap limit to the size named by `kProfile`.
inline constexpr Variable kHeapLimitMb{"VELK_HEAP_LIMIT_MB", "0", "heap_limit_mb"};
inline constexpr Variable kMinDiskMb{"VELK_MIN_DISK_MB", "500", "disk_min_mb"};
inline constexpr Variable kRequestLog{"VELK_REQUEST_LOG", "1", "request_log_enabled"};
inline constexpr Variable kRequestLogSlow{"VELK_REQUEST_LOG_SLOW", "100", "request_log_slow_ms"};

}  // namespace var

// The table, in the order the README lists it.
inline constexpr std::array kVariables{
    var::kPort,
    var::kHost,
    var::kBaseDir,
    var::kInternalToken,
    var::kApiKeyRequired,
    var::kApiKeys,
    var::kMaxBodySize,
    var::kMaxImportSize,
    var::kHttpIdleTimeoutMs,
    var::kHttpHeadTimeoutMs,
    var::kMaxWindowMessages,
    var::kWindowTrimBatch,
    var::kMaxMessages,
    var::kMaxActiveTenants,
    var::kIndexPersist,
    var::kIdempotencyTtlMs,
    var::kCheckpointInterval,
    var::kCheckpointAsync,
    var::kGroupCommitFsync,
    var::kStrictFsync,
    var::kWalBatchWindowMs,
    var::kWalBatchMaxEntries,
    var::kBatchMax,
    var::kWalMaxBytes,
    var::kWalRotateCheckMs,
    var::kWalMaxConcurrentAppends,
    var::kDiskCheckIntervalMs,
    var::kHeapCheckInterval,
    var::kFsiLogCompact,
    var::kProfile,
    var::kHeapPressureTargetPct,
    var::kMaxActiveFullIndices,
    var::kWindowPersistIntervalMs,
    var::kPersistDebounceMs,
    var::kCheckpointIntervalSecs,
    var::kMaxInactiveTenantTtl,
    var::kHeapLimitMb,
    var::kMinDiskMb,
    var::kRequestLog,
    var::kRequestLogSlow,
};

}  // namespace velk::envcfg
