/*
 * Compares the free space of the data directory with a configured minimum and spreads the verdict
 * to a process-wide flag and to each resident core. The task fixes its period once and hands
 * run_periodic a callable; each tick then runs one pass with the real statvfs measurement. Taking
 * the measurement as a function pointer lets a pass run with made-up values.
 */
#include "maintenance/disk_check.hpp"

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <sys/statvfs.h>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "envcfg/envcfg.hpp"
#include "envcfg/variables.hpp"
#include "maintenance/periodic.hpp"
#include "maintenance/resident.hpp"
#include "rt/runtime.hpp"
#include "runtimecfg/bridge.hpp"
#include "tenant/core.hpp"

namespace velk::maintenance {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::background">;
constexpr std::uint64_t kDefaultPeriodMs =
    envcfg::number_default(envcfg::var::kDiskCheckIntervalMs);
constexpr std::uint64_t kMiB = 1024 * 1024;

asio::awaitable<void> mark_resident_cores(tenant::RegistryHandle tenants, bool low) {
  std::vector<ResidentCore> cores = co_await resident_cores(std::move(tenants));
  for (auto& [id, handle] : cores) {
    // The guard lives for one loop turn, so a core is unlocked before the next one is awaited.
    tenant::CoreLock::WriteGuard core = co_await handle->write();
    core->writes.disk_low = low;
  }
}

}  // namespace

Result<std::uint64_t> free_space_bytes(const std::filesystem::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) {
    // errno is read at once, before building the message can make calls that overwrite it.
    const std::error_code ec(errno, std::generic_category());
    return fail("statvfs {}: {}", dir.string(), ec.message());
  }
  const std::uint64_t blocks = info.f_bavail;
  const std::uint64_t size = info.f_frsize;
  // A wrapped product could look like a nearly full disk, so the test divides instead of
  // multiplying; the size check keeps that division from dividing by zero.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * size;
}

bool disk_below_minimum(std::uint64_t free_bytes, std::uint64_t min_mb) noexcept {
  // From 2^44 MiB upwards the minimum no longer fits into 64-bit bytes, so no free space can reach
  // it and the answer is true.
  if (min_mb > std::numeric_limits<std::uint64_t>::max() / kMiB) return true;
  return free_bytes < min_mb * kMiB;
}

std::chrono::milliseconds disk_check_period(std::optional<std::string_view> raw) {
  return period_setting(raw, kDefaultPeriodMs, kDefaultPeriodMs);
}

asio::awaitable<void> disk_check_pass(std::shared_ptr<app::AppState> state,
                                      FreeSpaceSource measure) {
  const std::uint64_t min_mb = runtimecfg::bridge::get("disk_min_mb");
  // statvfs fails on an empty path, so an empty base directory is measured as the current one.
  std::filesystem::path dir =
      state->base_dir.empty() ? std::filesystem::path(".") : state->base_dir;
  auto work = [measure, dir = std::move(dir)] { return measure(dir); };
  Result<std::uint64_t> free_bytes = co_await rt::run_blocking(std::move(work));
  if (!free_bytes) {
    logger()->warn("[bg-disk] Free space check failed: {}", free_bytes.error().text);
    co_return;
  }
  const bool low = disk_below_minimum(*free_bytes, min_mb);
  // The old verdict has to be read before it is overwritten, since only a change between the two
  // is logged.
  const bool was_low = tenant::disk_space_low();
  // Set before the cores are marked: a core loaded during the marking is missing from the list and
  // takes its flag from here.
  tenant::set_disk_space_low(low);
  co_await mark_resident_cores(state->tenants, low);
  if (low && !was_low) {
    logger()->warn("[bg-disk] Free space {} MiB below disk_min_mb {} MiB: write admission paused",
                   *free_bytes / kMiB, min_mb);
  } else if (!low && was_low) {
    logger()->info("[bg-disk] Free space {} MiB at or above disk_min_mb {} MiB: writes resumed",
                   *free_bytes / kMiB, min_mb);
  }
}

namespace {

asio::awaitable<void> disk_check_tick(std::shared_ptr<app::AppState> state) {
  co_await disk_check_pass(std::move(state), &free_space_bytes);
}

}  // namespace

asio::awaitable<void> disk_check_task(std::shared_ptr<app::AppState> state) {
  const std::chrono::milliseconds period =
      disk_check_period(envcfg::lookup(envcfg::var::kDiskCheckIntervalMs.name));
  // Each call copies the shared pointer out of the closure, so the state is still there for the
  // next tick.
  auto pass = [state = std::move(state)] { return disk_check_tick(state); };
  co_await run_periodic(period, std::move(pass));
}

}  // namespace velk::maintenance
