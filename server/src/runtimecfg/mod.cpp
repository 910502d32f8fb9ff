/*
 * Holds the table of runtime settings, reads and writes the settings file, and applies changes to
 * the overrides. A lookup takes an unexpired temporary override first, then the stored value, then
 * the environment or the table's default. Both change operations go through change(), which builds
 * the next overrides from the current snapshot, writes the file, swaps the store's pointer and
 * publishes to the bridge, in that order and under one lock. Snapshots are immutable and shared,
 * so a reader keeps a consistent set while a change replaces it.
 */
#include "runtimecfg/mod.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "base/json.hpp"
#include "envcfg/envcfg.hpp"
#include "envcfg/variables.hpp"
#include "fs/fs.hpp"
#include "runtimecfg/bridge.hpp"
#include "state/records.hpp"

namespace velk::runtimecfg {
namespace {

namespace var = envcfg::var;
using envcfg::number_default;

// The bounds in a row are enforced by check_values() alone; values from the environment or the
// settings file are used as they are. fsi_build_parallelism has its own default of 6 but reads the
// same variable as max_active_full_indices, so setting that variable moves both.
constexpr std::array<RuntimeParamDef, kParamCount> kRuntimeParams{{
    {"max_active_full_indices", "u64", "count",
     "Anzahl gleichzeitig residenter Vollindizes (FSI-LRU); höhere Werte halten mehr warme Indizes "
     "auf RAM-starken Rechnern",
     number_default(var::kMaxActiveFullIndices), 1, 64, true, false,
     var::kMaxActiveFullIndices.name},
    {"fsi_build_parallelism", "u64", "count",
     "Maximale gleichzeitige teure FSI-Materialisierungen (D16-Semaphor-Permits). ACHTUNG: Der "
     "Semaphor wird prozesstreu beim ersten Materialisierungsbedarf gebaut — Änderungen wirken "
     "erst nach Neustart (restartRequired=true, 2.5.4 korrekt ausgewiesen)",
     6, 1, 32, false, true, var::kMaxActiveFullIndices.name},
    {"window_persist_interval_ms", "u64", "ms",
     "Drossel für Window-Index-Persistierung (0 = bei jedem Update persistieren; "
     "Recovery-Granularität vs. eMMC-Schreiblast)",
     number_default(var::kWindowPersistIntervalMs), 0, 3600000, true, false,
     var::kWindowPersistIntervalMs.name},
    {"persist_debounce_ms", "u64", "ms",
     "Debounce der state.json-Nachpersistenz, nicht der Erfolgsquittung — WAL/Twig-Durabilität "
     "bleibt unverändert (Default vereinheitlicht auf config-ENV-Pfad 5000, 2.5.4)",
     number_default(var::kPersistDebounceMs), 50, 60000, true, false, var::kPersistDebounceMs.name},
    {"checkpoint_interval_s", "u64", "s",
     "Hintergrund-Checkpoint-Kadenz (Recovery-Granularität, keine Nachrichtenquittung)",
     number_default(var::kCheckpointIntervalSecs), 30, 86400, true, false,
     var::kCheckpointIntervalSecs.name},
    {"max_inactive_tenant_ttl_s", "u64", "s",
     "Idle-Schwelle, ab der nicht resident genutzte Kerne aus dem RAM gedraint werden",
     number_default(var::kMaxInactiveTenantTtl), 60, 86400, true, false,
     var::kMaxInactiveTenantTtl.name},
    {"heap_limit_mb", "u64", "MB",
     "Weiches RAM-Ziel des Kernel-Prozesses für den Watchdog (0 = Default-Heuristik; kein Garant, "
     "keine OS-Grenze). R321: RSS-Messung jetzt auf ALLE Plattformen (Linux/Android VmRSS, Windows "
     "WorkingSet, macOS resident_size) — vor 2.5.31 lief die Heap-Eviction nur auf Linux/Android.",
     number_default(var::kHeapLimitMb), 0, 1048576, true, false, var::kHeapLimitMb.name},
    {"disk_min_mb", "u64", "MB",
     "Mindest-Freiplatz-Wächter; darunter warnt der Kernel zustandsabhängig (Default "
     "vereinheitlicht auf config-ENV-Pfad 500, 2.5.4)",
     number_default(var::kMinDiskMb), 10, 1048576, true, false, var::kMinDiskMb.name},
    {"request_log_enabled", "u64", "bool(0/1)",
     "Diagnose-Request-Log (zeitlich begrenzter Override mit Expiry; Default vereinheitlicht auf "
     "config-ENV-Pfad 1=an, 2.5.4)",
     number_default(var::kRequestLog), 0, 1, true, false, var::kRequestLog.name},
    {"request_log_slow_ms", "u64", "ms",
     "Schwellwert für langsames-Request-Diagnose-Logging (Default vereinheitlicht auf "
     "config-ENV-Pfad 100, 2.5.4)",
     number_default(var::kRequestLogSlow), 10, 300000, true, false, var::kRequestLogSlow.name},
}};

using Kind = json::Node::Kind;

Result<std::int64_t> read_i64(const json::Node& node) {
  if (node.kind == Kind::kInteger) return node.integer;
  if (node.kind == Kind::kUnsigned) {
    // Unsigned numbers are accepted up to 9223372036854775807. A larger one is refused, since the
    // cast would turn it negative and the expiry would seem long past.
    if (node.unsigned_integer >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return state::invalid_value(node, "i64");
    }
    return static_cast<std::int64_t>(node.unsigned_integer);
  }
  return state::invalid_type(node, "i64");
}

// Names are not checked against the table, so an entry for an unknown setting survives loading and
// is written back by the next change that does not remove it.
Status read_values(const json::Node& node, ValueMap& out) {
  if (node.kind != Kind::kObject) return state::invalid_type(node, "a map");
  for (const json::Member& m : node.members) {
    auto value = state::read_count(m.value);
    if (!value) return fail(std::move(value.error()));
    out.insert_or_assign(m.key, *value);
  }
  return {};
}

// The file keeps a temporary override as a pair, value first and then expiry in Unix seconds, such
// as [10, 1700000060]. write_overrides() must emit the same order.
Result<DiagnosticOverride> read_diagnostic(const json::Node& node) {
  if (node.kind != Kind::kArray) return state::invalid_type(node, "a tuple of size 2");
  if (node.elements.size() != 2) {
    return fail("invalid length {}, expected a tuple of size 2{}", node.elements.size(),
                json::position_text(node.pos));
  }
  auto value = state::read_count(node.elements[0]);
  if (!value) return fail(std::move(value.error()));
  auto expires_at = read_i64(node.elements[1]);
  if (!expires_at) return fail(std::move(expires_at.error()));
  return DiagnosticOverride{*value, *expires_at};
}

Status read_diagnostics(const json::Node& node, DiagnosticMap& out) {
  if (node.kind != Kind::kObject) return state::invalid_type(node, "a map");
  for (const json::Member& m : node.members) {
    auto entry = read_diagnostic(m.value);
    if (!entry) return fail(std::move(entry.error()));
    out.insert_or_assign(m.key, *entry);
  }
  return {};
}

// The order matters: parse_overrides() takes index 0 for the values and the other index for the
// diagnostics.
constexpr std::array<state::FieldSpec, 2> kOverrideFields{{{"values"}, {"diagnostics"}}};

// POSIX calls rather than a stream: reading a directory through std::ifstream throws.
Result<std::string> read_whole_file(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path.string(), std::strerror(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ::ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered data. Giving up here would make
      // load_overrides() start with no overrides at all.
      if (errno == EINTR) continue;
      // Saved first because close() may change errno.
      const int error = errno;
      ::close(fd);
      return fail("read {}: {}", path.string(), std::strerror(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Shared by both change operations: serialised by `changes`, the file first, then the store,
// then the bridge, so that a failed write leaves all three as they were.
template <class Change>
boost::asio::awaitable<Result<std::shared_ptr<const RuntimeOverrides>>> change(
    std::shared_ptr<RuntimeStore> store, Change make_next) {
  // Held until the coroutine finishes. Without it, two changes could start from the same snapshot
  // and the later one would undo the earlier. sync_from_store() takes the same lock, so it cannot
  // publish an older snapshot over a newer one.
  auto turn = co_await store->changes.lock();
  std::shared_ptr<const RuntimeOverrides> current = co_await snapshot(store);
  // Read after the lock is obtained, so time spent waiting for other changes does not shorten a
  // temporary override. The same instant serves the publication below.
  const std::int64_t now = unix_now();
  auto next = std::make_shared<const RuntimeOverrides>(make_next(*current, now));
  stdfs::path path = store->path;
  std::string bytes = write_overrides(*next);
  Status written = co_await fs::atomic_write_json(std::move(path), std::move(bytes));
  if (!written) co_return fail(std::move(written.error()));
  {
    // The write guard covers just the pointer swap and is released before the bridge is updated.
    // Readers that already copied the old pointer keep their snapshot.
    auto guard = co_await store->overrides.write();
    *guard = next;
  }
  bridge::publish(*next, now);
  co_return next;
}

}  // namespace

std::span<const RuntimeParamDef, kParamCount> runtime_params() { return kRuntimeParams; }

std::array<std::string_view, kParamCount> all_keys() {
  std::array<std::string_view, kParamCount> keys;
  for (std::size_t i = 0; i < kParamCount; ++i) keys[i] = kRuntimeParams[i].name;
  return keys;
}

bool is_known_key(std::string_view name) { return find_param(name) != nullptr; }

const RuntimeParamDef* find_param(std::string_view name) {
  for (const RuntimeParamDef& row : kRuntimeParams) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// An unset or unparsable variable gives the row's default, and a name outside the table gives 0.
// The bounds are not applied, so VELK_PERSIST_DEBOUNCE_MS=0 yields 0 despite the minimum of 50.
std::uint64_t env_or_default(std::string_view name) {
  const RuntimeParamDef* row = find_param(name);
  if (row == nullptr) return 0;
  return envcfg::apply(envcfg::NumberRule{row->env_var, row->default_value},
                       envcfg::lookup(row->env_var));
}

std::int64_t unix_now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

std::string_view source_name(Source source) {
  switch (source) {
    case Source::kDiagnostic:
      return "diagnostic";
    case Source::kStored:
      return "stored";
    case Source::kEnvOrDefault:
      break;
  }
  return "env_or_default";
}

// Must keep the same precedence and the same strict comparison as bridge::entries_for(), or the
// reported value would differ from the one in use. At now == expires_at the temporary override is
// already over.
Effective resolve(const RuntimeOverrides& overrides, std::string_view name, std::int64_t now) {
  if (auto it = overrides.diagnostics.find(name);
      it != overrides.diagnostics.end() && now < it->second.expires_at) {
    return {it->second.value, Source::kDiagnostic, it->second.expires_at};
  }
  if (auto it = overrides.values.find(name); it != overrides.values.end()) {
    return {it->second, Source::kStored, std::nullopt};
  }
  return {env_or_default(name), Source::kEnvOrDefault, std::nullopt};
}

stdfs::path settings_path(const stdfs::path& data_dir) { return data_dir / kSettingsFileName; }

Result<RuntimeOverrides> parse_overrides(std::string_view text) {
  auto node = json::parse_ordered(text);
  if (!node) return fail(std::move(node.error()));
  RuntimeOverrides out;
  // Any error rejects the text as a whole, so `out` is never returned half filled.
  Status status = state::read_fields(*node, "RuntimeOverrides", kOverrideFields,
                                     [&](std::size_t index, const json::Node& value) -> Status {
                                       // A repeated member fails before it is read again.
                                       return index == 0 ? read_values(value, out.values)
                                                         : read_diagnostics(value, out.diagnostics);
                                     });
  if (!status) return fail(std::move(status.error()));
  return out;
}

// A missing, unreadable or malformed file gives empty overrides, so startup goes on with
// environment values and defaults. One bad entry therefore discards the rest of the file too.
RuntimeOverrides load_overrides(const stdfs::path& data_dir) {
  auto text = read_whole_file(settings_path(data_dir));
  if (!text) return {};
  auto overrides = parse_overrides(*text);
  if (!overrides) return {};
  return std::move(*overrides);
}

// The writers all append to the same string, so each inner one has to be closed before the outer
// one writes its next key.
std::string write_overrides(const RuntimeOverrides& overrides) {
  std::string out;
  json::ObjectWriter file(out, json::Style::pretty_at(0));
  {
    const json::Style style = file.key("values");
    json::ObjectWriter values(out, style);
    for (const auto& [name, value] : overrides.values) values.member(name, value);
    values.close();
  }
  {
    const json::Style style = file.key("diagnostics");
    json::ObjectWriter diagnostics(out, style);
    for (const auto& [name, entry] : overrides.diagnostics) {
      const json::Style pair_style = diagnostics.key(name);
      json::ArrayWriter pair(out, pair_style);
      pair.element(entry.value);
      pair.element(entry.expires_at);
      pair.close();
    }
    diagnostics.close();
  }
  file.close();
  return out;
}

// The bounds are inclusive, and the first offending entry rejects the whole set. For
// persist_debounce_ms = 49 the error is "OUT_OF_RANGE:persist_debounce_ms:50..60000".
Status check_values(const ValueMap& values) {
  for (const auto& [name, value] : values) {
    const RuntimeParamDef* row = find_param(name);
    if (row == nullptr) return fail("UNKNOWN_PARAMETER:{}", name);
    if (value < row->min || value > row->max) {
      return fail("OUT_OF_RANGE:{}:{}..{}", name, row->min, row->max);
    }
  }
  return {};
}

RuntimeOverrides apply_set(RuntimeOverrides current, const ValueMap& values,
                           std::optional<std::uint64_t> temporary_for_seconds, std::int64_t now) {
  // A temporary set leaves the stored value alone, so that value returns at expiry. A permanent
  // set likewise leaves a running temporary override in place, and it keeps winning until it ends.
  if (temporary_for_seconds) {
    // An expiry beyond the int64 range saturates (the override then never ends) rather than
    // wrapping into the past, which would drop it at once.
    constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
    const auto seconds =
        static_cast<std::int64_t>(std::min<std::uint64_t>(*temporary_for_seconds, kLatest));
    // Comparing against the remaining room avoids computing a sum that could overflow; the max()
    // keeps the subtraction itself in range for a clock before 1970. With now = 1700000000, 60
    // seconds gives 1700000060.
    const std::int64_t expires_at =
        seconds > kLatest - std::max<std::int64_t>(now, 0) ? kLatest : now + seconds;
    for (const auto& [name, value] : values) {
      current.diagnostics.insert_or_assign(name, DiagnosticOverride{value, expires_at});
    }
  } else {
    for (const auto& [name, value] : values) current.values.insert_or_assign(name, value);
  }
  // Runs after the insertion, so a duration of 0 gives expires_at == now and the entry is removed
  // again, along with any earlier temporary override of that name.
  std::erase_if(current.diagnostics,
                [now](const auto& item) { return item.second.expires_at <= now; });
  return current;
}

RuntimeOverrides apply_reset(RuntimeOverrides current,
                             const std::optional<std::vector<std::string>>& names) {
  // No list resets everything, whereas an empty list changes nothing. Names without an override
  // are skipped silently.
  if (!names) return {};
  for (const std::string& name : *names) {
    current.values.erase(name);
    current.diagnostics.erase(name);
  }
  return current;
}

RuntimeStore::RuntimeStore(stdfs::path settings_file, RuntimeOverrides initial)
    : path(std::move(settings_file)),
      overrides(std::make_shared<const RuntimeOverrides>(std::move(initial))) {}

// Reads the file but does not publish, so the bridge does not reflect the loaded overrides until
// sync_from_store() or a change runs.
std::shared_ptr<RuntimeStore> open_store(const stdfs::path& data_dir) {
  return std::make_shared<RuntimeStore>(settings_path(data_dir), load_overrides(data_dir));
}

boost::asio::awaitable<std::shared_ptr<const RuntimeOverrides>> snapshot(
    std::shared_ptr<RuntimeStore> store) {
  auto guard = co_await store->overrides.read();
  // Copying the pointer keeps the snapshot alive after the read guard is gone; change() installs a
  // new object and does not modify this one.
  std::shared_ptr<const RuntimeOverrides> current = *guard;
  co_return current;
}

boost::asio::awaitable<Result<std::shared_ptr<const RuntimeOverrides>>> set_overrides(
    std::shared_ptr<RuntimeStore> store, ValueMap values,
    std::optional<std::uint64_t> temporary_for_seconds) {
  // Checked before any lock is taken, so a rejected request touches neither the file nor the store
  // nor the bridge.
  Status checked = check_values(values);
  if (!checked) co_return fail(std::move(checked.error()));
  auto make_next = [values = std::move(values), temporary_for_seconds](
                       const RuntimeOverrides& current, std::int64_t now) {
    return apply_set(current, values, temporary_for_seconds, now);
  };
  // The closure owns the values and moves into the coroutine's frame, so they stay valid across
  // its waits.
  auto result = co_await change(std::move(store), std::move(make_next));
  co_return result;
}

boost::asio::awaitable<Result<std::shared_ptr<const RuntimeOverrides>>> reset_overrides(
    std::shared_ptr<RuntimeStore> store, std::optional<std::vector<std::string>> names) {
  // The time is unused: a reset does not sweep expired overrides of other names, which lookups
  // ignore anyway.
  auto make_next = [names = std::move(names)](const RuntimeOverrides& current, std::int64_t) {
    return apply_reset(current, names);
  };
  auto result = co_await change(std::move(store), std::move(make_next));
  co_return result;
}

}  // namespace velk::runtimecfg
