/*
 * Deletes old WAL segment files of resident cores, with a period of 24 hours. The periodic task
 * calls a tick, which runs one pass at the current wall time. The pass lists the cores, checks
 * each under its read lock and then deletes on a blocking thread with that lock released.
 */
#include "maintenance/wal_cleanup.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "app/app_state.hpp"
#include "base/time.hpp"
#include "maintenance/periodic.hpp"
#include "maintenance/resident.hpp"
#include "rt/runtime.hpp"
#include "wal/wal.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::chrono::milliseconds kPeriod = fixed_period(86'400'000);

// Converts from the file clock, whose epoch may differ from the Unix one. An unreadable time or
// one before 1970 gives nullopt, and the caller then keeps the file.
std::optional<std::uint64_t> mtime_unix_ms(const stdfs::directory_entry& entry) {
  std::error_code ec;
  const stdfs::file_time_type mtime = entry.last_write_time(ec);
  if (ec) return std::nullopt;
  const auto system = std::chrono::file_clock::to_sys(mtime);
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

std::uint64_t wall_ms() {
  const std::int64_t now = timeutil::unix_ms_now();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace

std::uint64_t delete_old_segments(const stdfs::path& wal_dir, std::uint64_t cutoff_ms) {
  std::uint64_t deleted = 0;
  std::error_code ec;
  stdfs::directory_iterator it(wal_dir, ec);
  if (ec) return 0;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const stdfs::directory_entry& entry = *it;
    if (!wal::is_segment_file(entry.path().filename().string())) continue;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || type_ec) continue;
    const std::optional<std::uint64_t> mtime = mtime_unix_ms(entry);
    // A file exactly at the cutoff stays: with cutoff 1000, an mtime of 999 is deleted and 1000 is
    // not.
    if (!mtime || *mtime >= cutoff_ms) continue;
    std::error_code remove_ec;
    if (stdfs::remove(entry.path(), remove_ec)) ++deleted;
  }
  return deleted;
}

asio::awaitable<std::uint64_t> wal_cleanup_pass(std::shared_ptr<app::AppState> state,
                                                std::uint64_t now_ms) {
  // Unsigned subtraction would wrap for a small now_ms and make every file look old; a cutoff of 0
  // deletes nothing.
  const std::uint64_t cutoff = now_ms > kWalSegmentMaxAgeMs ? now_ms - kWalSegmentMaxAgeMs : 0;
  std::uint64_t deleted = 0;
  std::vector<ResidentCore> cores = co_await resident_cores(state->tenants);
  for (auto& [id, handle] : cores) {
    stdfs::path wal_dir;
    {
      tenant::CoreLock::ReadGuard core = co_await handle->read();
      // A dirty core has changes not yet in its state file, which a replay of the segments may
      // have to restore, so it waits for a later pass.
      if (core->writes.evicted || core->deleted || core->state_dirty) continue;
      wal_dir = core->paths.wal;
    }
    auto work = [wal_dir = std::move(wal_dir), cutoff] {
      return delete_old_segments(wal_dir, cutoff);
    };
    const std::uint64_t gone = co_await rt::run_blocking(std::move(work));
    deleted += gone;
  }
  co_return deleted;
}

namespace {

asio::awaitable<void> wal_cleanup_tick(std::shared_ptr<app::AppState> state) {
  const std::uint64_t deleted = co_await wal_cleanup_pass(std::move(state), wall_ms());
  (void)deleted;
}

}  // namespace

asio::awaitable<void> wal_cleanup_task(std::shared_ptr<app::AppState> state) {
  // Called once per period, so each tick gets a copy of state and the lambda keeps its own.
  auto pass = [state = std::move(state)] { return wal_cleanup_tick(state); };
  co_await run_periodic(kPeriod, std::move(pass));
}

}  // namespace velk::maintenance
