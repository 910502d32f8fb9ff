#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace velk::app {
struct AppState;
}

// The periodic disk check: write admission pauses while the data directory's file system has
// less free space than the runtime setting disk_min_mb, and resumes once it has enough again.
// Log target velk_core::http::background.
namespace velk::maintenance {

// The bytes available to the process on the file system of `dir`: statvfs, f_bavail x f_frsize
// (saturating). Fails with "statvfs {dir}: {error}". Blocking.
using FreeSpaceSource = Result<std::uint64_t> (*)(const std::filesystem::path& dir);
[[nodiscard]] Result<std::uint64_t> free_space_bytes(const std::filesystem::path& dir);

// Whether `free_bytes` is below `min_mb` MiB (saturating). Pure.
[[nodiscard]] bool disk_below_minimum(std::uint64_t free_bytes, std::uint64_t min_mb) noexcept;

// The period from the raw VELK_DISK_CHECK_INTERVAL_MS: unusable values and 0 give 60 000 ms. Pure.
[[nodiscard]] std::chrono::milliseconds disk_check_period(std::optional<std::string_view> raw);

// One check: measures the data directory (on the blocking pool) against disk_min_mb. Below it:
// tenant::set_disk_space_low(true) (cores loaded from now on start with disk_low set) and
// disk_low set on every resident core; the first such pass after enough space logs the warning
// "[bg-disk] Free space {n} MiB below disk_min_mb {m} MiB: write admission paused". At or above
// it: the verdict and every resident core's disk_low cleared; the first such pass after a low one
// logs "[bg-disk] Free space {n} MiB at or above disk_min_mb {m} MiB: writes resumed" (info).
// A failed measurement changes nothing and logs the warning "[bg-disk] Free space check failed:
// {error}". Locks: registry (read, for resident_cores), released; then one core (write) at a
// time.
boost::asio::awaitable<void> disk_check_pass(std::shared_ptr<app::AppState> state,
                                             FreeSpaceSource measure);

// The task: reads VELK_DISK_CHECK_INTERVAL_MS once, then disk_check_pass with free_space_bytes at
// that period, for ever.
boost::asio::awaitable<void> disk_check_task(std::shared_ptr<app::AppState> state);

}  // namespace velk::maintenance
