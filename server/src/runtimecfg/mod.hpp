#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "rt/sync.hpp"

// The ten settings the owner may change while the server runs: their table, the owner's
// overrides with their file "kernel-runtime-config.json", and the store that holds the current
// overrides. Effective value of a setting at time `now`: an unexpired temporary override, else
// the stored override, else its environment variable, else its default (see resolve()).
namespace velk::runtimecfg {

namespace stdfs = std::filesystem;

// One row of the settings table.
struct RuntimeParamDef {
  std::string_view name;
  std::string_view type;    // "u64" for every row
  std::string_view unit;    // "count", "ms", "s", "MB", "bool(0/1)"
  std::string_view effect;  // shown to the owner verbatim
  std::uint64_t default_value = 0;
  std::uint64_t min = 0;  // min and max bind only overrides, never environment values
  std::uint64_t max = 0;
  bool hot_reload = false;
  bool restart_required = false;
  const char* env_var = "";  // the variable of the environment fall-back
};

inline constexpr std::size_t kParamCount = 10;

// The names, for consumers of bridge::get().
inline constexpr std::string_view kMaxActiveFullIndices = "max_active_full_indices";
inline constexpr std::string_view kFsiBuildParallelism = "fsi_build_parallelism";
inline constexpr std::string_view kWindowPersistIntervalMs = "window_persist_interval_ms";
inline constexpr std::string_view kPersistDebounceMs = "persist_debounce_ms";
inline constexpr std::string_view kCheckpointIntervalS = "checkpoint_interval_s";
inline constexpr std::string_view kMaxInactiveTenantTtlS = "max_inactive_tenant_ttl_s";
inline constexpr std::string_view kHeapLimitMb = "heap_limit_mb";
inline constexpr std::string_view kDiskMinMb = "disk_min_mb";
inline constexpr std::string_view kRequestLogEnabled = "request_log_enabled";
inline constexpr std::string_view kRequestLogSlowMs = "request_log_slow_ms";

// The table, in the order of every listing of the settings.
[[nodiscard]] std::span<const RuntimeParamDef, kParamCount> runtime_params();

// The ten names in table order.
[[nodiscard]] std::array<std::string_view, kParamCount> all_keys();

// Whether `name` is one of the ten (exact, case-sensitive).
[[nodiscard]] bool is_known_key(std::string_view name);

// The row of `name` (exact comparison), or nullptr. Rows live for the whole process.
[[nodiscard]] const RuntimeParamDef* find_param(std::string_view name);

// The environment value of the setting, read now by the environment number rule and not checked
// against min and max; its default when the variable is unset or unparsable; 0 for a name outside
// the table. fsi_build_parallelism reads VELK_MAX_ACTIVE_FULL_INDICES, like
// max_active_full_indices.
[[nodiscard]] std::uint64_t env_or_default(std::string_view name);

// The current time as whole Unix seconds (UTC), rounded towards the past.
[[nodiscard]] std::int64_t unix_now();

// ---- Overrides ----

// A temporary override, in force while now < expires_at (Unix seconds).
struct DiagnosticOverride {
  std::uint64_t value = 0;
  std::int64_t expires_at = 0;

  friend bool operator==(const DiagnosticOverride&, const DiagnosticOverride&) = default;
};

// Setting names are not checked against the table here: a name outside it is kept, written back
// and has no effect.
using ValueMap = std::map<std::string, std::uint64_t, std::less<>>;
using DiagnosticMap = std::map<std::string, DiagnosticOverride, std::less<>>;

// The owner's overrides, the content of the settings file.
struct RuntimeOverrides {
  ValueMap values;            // stored, permanent overrides
  DiagnosticMap diagnostics;  // temporary overrides

  friend bool operator==(const RuntimeOverrides&, const RuntimeOverrides&) = default;
};

enum class Source : std::uint8_t { kDiagnostic, kStored, kEnvOrDefault };

// "diagnostic", "stored", "env_or_default".
[[nodiscard]] std::string_view source_name(Source source);

struct Effective {
  std::uint64_t value = 0;
  Source source = Source::kEnvOrDefault;
  std::optional<std::int64_t> expires_at;  // only for Source::kDiagnostic

  friend bool operator==(const Effective&, const Effective&) = default;
};

// The effective value of `name` at `now` (Unix seconds) and where it comes from. An expired
// temporary override is passed over; env_or_default() is read only when neither override
// applies.
[[nodiscard]] Effective resolve(const RuntimeOverrides& overrides, std::string_view name,
                                std::int64_t now);

// ---- The settings file ----

inline constexpr std::string_view kSettingsFileName = "kernel-runtime-config.json";

// `data_dir` joined with the file name; an empty data directory gives the bare file name.
[[nodiscard]] stdfs::path settings_path(const stdfs::path& data_dir);

// Reads the file text strictly: one JSON object holding both "values" (name -> unsigned integer)
// and "diagnostics" (name -> [value, expiresAt], exactly two integers, the second signed), other
// members skipped, or an array of exactly those two in that order; white space around it only.
// Each member at most once; a name repeated within one map keeps its later entry. Fails with the
// JSON reader's texts and the persisted-record rule's texts for the record "RuntimeOverrides"
// ("missing field `values` at line 1 column 2", "duplicate field `diagnostics` at …", "invalid
// type: string \"5\", expected u64 at …", "invalid length 3, expected a tuple of size 2 at …").
[[nodiscard]] Result<RuntimeOverrides> parse_overrides(std::string_view text);

// The overrides in settings_path(data_dir); empty overrides when the file is missing, unreadable
// or refused by parse_overrides. Never fails, logs nothing, leaves the file as it is. Blocking:
// one file read on the calling thread.
[[nodiscard]] RuntimeOverrides load_overrides(const stdfs::path& data_dir);

// The bytes of the settings file: pretty JSON, "values" then "diagnostics", the names of each map
// in ascending byte order, no final line break. parse_overrides() reads them back equal.
[[nodiscard]] std::string write_overrides(const RuntimeOverrides& overrides);

// ---- Changes (pure) ----

// Every value within its row's min..max (inclusive). Failures: "UNKNOWN_PARAMETER:{name}" for a
// name outside the table, "OUT_OF_RANGE:{name}:{min}..{max}" for a value outside its range; the
// first offending name in ascending order is reported.
[[nodiscard]] Status check_values(const ValueMap& values);

// `current` with `values` applied at `now`: with `temporary_for_seconds` each value becomes a
// temporary override expiring at now + seconds (saturating at the largest int64, never
// wrapping), replacing an earlier one; without, each becomes a stored override and a temporary
// override of the same name stays. Then every temporary override with expires_at <= now is
// dropped. Does not check the values.
[[nodiscard]] RuntimeOverrides apply_set(RuntimeOverrides current, const ValueMap& values,
                                         std::optional<std::uint64_t> temporary_for_seconds,
                                         std::int64_t now);

// `current` without the overrides of `names`, stored and temporary; expired temporary overrides
// of other names stay. nullopt (a global reset) empties both maps, unknown names included.
[[nodiscard]] RuntimeOverrides apply_reset(RuntimeOverrides current,
                                           const std::optional<std::vector<std::string>>& names);

// ---- The store ----

// The store of AppState: the settings file and the current overrides. A snapshot behind the
// handle is never modified; a change builds new overrides and swaps the handle.
//
// Locks: `changes`, then `overrides`; `overrides` is released before the bridge lock is taken,
// and neither store lock is held by a reader longer than a handle copy. `changes` serialises the
// change operations (and publications) end to end, so that two changes never lose each other's
// update, the file always matches the store after a completed change, and the bridge is
// published in the order the store was changed.
struct RuntimeStore {
  RuntimeStore(stdfs::path settings_file, RuntimeOverrides initial);
  RuntimeStore(const RuntimeStore&) = delete;
  RuntimeStore& operator=(const RuntimeStore&) = delete;

  const stdfs::path path;
  rt::AsyncRwLock<std::shared_ptr<const RuntimeOverrides>> overrides;
  rt::AsyncMutex<std::monostate> changes;
};

// A new store for `data_dir`: path settings_path(data_dir), overrides load_overrides(data_dir).
// Never fails; blocking (one file read on the calling thread), so call it before serving.
[[nodiscard]] std::shared_ptr<RuntimeStore> open_store(const stdfs::path& data_dir);

// The current overrides. Locks: `overrides` (read), only to copy the handle.
boost::asio::awaitable<std::shared_ptr<const RuntimeOverrides>> snapshot(
    std::shared_ptr<RuntimeStore> store);

// Sets overrides: check_values() (a failure changes nothing), then apply_set() to the current
// overrides at the current time, writes the whole file through fs::atomic_write_json, swaps the
// handle and publishes the bridge. Yields the new overrides, or the check's error text, or the
// file routine's error text, after which the file, store and bridge are as before (a temporary
// file may remain). Must run on an rt::Runtime task. Locks: `changes` for the whole operation;
// inside it `overrides` (read, then write) and then the bridge lock, never together.
boost::asio::awaitable<Result<std::shared_ptr<const RuntimeOverrides>>> set_overrides(
    std::shared_ptr<RuntimeStore> store, ValueMap values,
    std::optional<std::uint64_t> temporary_for_seconds);

// Removes overrides by apply_reset() (nullopt: all of them), then writes, swaps and publishes as
// set_overrides() does. Names are not checked against the table. Yields the new overrides or the
// file routine's error text, after which nothing has changed. Locks: as set_overrides().
boost::asio::awaitable<Result<std::shared_ptr<const RuntimeOverrides>>> reset_overrides(
    std::shared_ptr<RuntimeStore> store, std::optional<std::vector<std::string>> names);

}  // namespace velk::runtimecfg
