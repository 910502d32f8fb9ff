/*
 * Works out the heap limit in MiB and the share of it that eviction aims for. The two getters read
 * the published setting and the environment at each call and pass them to the functions above
 * them, which depend on their arguments alone and can be tested with plain values. A setting of 0
 * stands for "not set" and lets the profile decide.
 */
#include "runtimecfg/heap.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "envcfg/variables.hpp"
#include "runtimecfg/bridge.hpp"
#include "runtimecfg/mod.hpp"

namespace velk::runtimecfg {

std::uint64_t profile_heap_limit_mb(std::optional<std::string_view> profile) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 5> kProfiles{{
      {"tiny", 512},
      {"small", 1536},
      {"medium", 4096},
      {"large", 8192},
      {"xlarge", 16384},
  }};
  if (profile) {
    for (const auto& [name, mb] : kProfiles) {
      if (name == *profile) return mb;
    }
  }
  return 1536;
}

std::uint64_t heap_limit_mb_from(std::uint64_t setting, std::optional<std::string_view> profile) {
  return setting != 0 ? setting : profile_heap_limit_mb(profile);
}

static_assert(envcfg::spells(envcfg::var::kHeapPressureTargetPct, kHeapPressureTargetPct.variable,
                             kHeapPressureTargetPct.fallback));

std::uint64_t heap_pressure_pct(std::optional<std::string_view> raw) {
  return std::clamp<std::uint64_t>(envcfg::apply(kHeapPressureTargetPct, raw), 10, 90);
}

// For 55 percent of 1536 this computes 55 * 15 + 55 * 36 / 100 = 825 + 19 = 844.
std::uint64_t heap_pressure_target_from(std::uint64_t pct, std::uint64_t limit_mb) {
  // Environment values are not range-checked, so pct * limit_mb can exceed 64 bits. Splitting
  // limit_mb at 100 gives the same floor without the overflow (for pct <= 100).
  return pct * (limit_mb / 100) + pct * (limit_mb % 100) / 100;
}

std::uint64_t heap_limit_mb() {
  return heap_limit_mb_from(runtimecfg::bridge::get(runtimecfg::kHeapLimitMb),
                            envcfg::lookup(envcfg::var::kProfile.name));
}

std::uint64_t heap_pressure_target_mb() {
  return heap_pressure_target_from(
      heap_pressure_pct(envcfg::lookup(kHeapPressureTargetPct.variable)), heap_limit_mb());
}

}  // namespace velk::runtimecfg
