#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "envcfg/envcfg.hpp"

// The heap limits of the watchdog and of the append path's memory guard, derived from the
// runtime setting heap_limit_mb (looked up through the runtime bridge at every call), VELK_PROFILE
// and VELK_HEAP_PRESSURE_TARGET_PCT. Any thread may call them; none fails.
namespace velk::runtimecfg {

// Unset or unparsable gives 55; the result is raised to 10 and lowered to 90.
inline constexpr envcfg::NumberRule kHeapPressureTargetPct{"VELK_HEAP_PRESSURE_TARGET_PCT", 55};

// The MiB of a profile name, compared exactly: "tiny" 512, "small" 1536, "medium" 4096, "large"
// 8192, "xlarge" 16384; unset or any other text 1536.
[[nodiscard]] std::uint64_t profile_heap_limit_mb(std::optional<std::string_view> profile);

// `setting` when it is not 0, else profile_heap_limit_mb(profile).
[[nodiscard]] std::uint64_t heap_limit_mb_from(std::uint64_t setting,
                                               std::optional<std::string_view> profile);

// The pressure target percentage of a raw VELK_HEAP_PRESSURE_TARGET_PCT value: 10 to 90.
[[nodiscard]] std::uint64_t heap_pressure_pct(std::optional<std::string_view> raw);

// pct * limit_mb / 100, rounded down, computed without overflow for every limit.
[[nodiscard]] std::uint64_t heap_pressure_target_from(std::uint64_t pct, std::uint64_t limit_mb);

// MiB: runtimecfg::bridge::get("heap_limit_mb"), or by VELK_PROFILE when that is 0.
[[nodiscard]] std::uint64_t heap_limit_mb();

// MiB the heap watchdog evicts down to: heap_pressure_pct(VELK_HEAP_PRESSURE_TARGET_PCT) percent
// of heap_limit_mb().
[[nodiscard]] std::uint64_t heap_pressure_target_mb();

}  // namespace velk::runtimecfg
