/*
 * Every result here is computed from the arguments alone and handed back for the caller to carry
 * out, with nothing kept between calls. Counts are settled in two steps, first the total and then
 * integrity measured against it, while the later check after the replay can only raise the flag.
 * The remaining functions judge one file's last bytes, one message's position and the whole
 * session list.
 */
#include "tenant/reconcile.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace velk::tenant::reconcile {

CountOutcome reconcile_counts(std::uint64_t confirmed, const TwigCounts& counts,
                              bool integrity_degraded) {
  CountOutcome out;
  out.total = confirmed;
  out.integrity_degraded = integrity_degraded;
  if (confirmed == 0) {
    // Nothing was confirmed, so no line can be missing: only the parseable lines count, and
    // the flag is not decided from a total that was never acknowledged.
    if (counts.parseable > 0) {
      out.heal = CountHeal::kLostState;
      out.total = counts.parseable;
      out.state_dirty = true;
    }
    return out;
  }
  // The raw count alone decides drift, so a broken line does not change the total: confirmed 12,
  // raw 12, parseable 11 stays at 12.
  if (counts.raw < confirmed) {
    out.heal = CountHeal::kDownward;
    out.total = counts.raw;
    out.state_dirty = true;
  } else if (counts.raw > confirmed) {
    out.heal = CountHeal::kUpward;
    out.total = counts.raw;
    out.unconfirmed_added = counts.raw - confirmed;
    out.state_dirty = true;
  }
  // Compares with the healed total, not with `confirmed`: confirmed 12, raw 10, parseable 10 gives
  // total 10 and no conflict.
  if (counts.parseable >= out.total) {
    out.integrity_degraded = false;
  } else {
    out.log_conflict = !integrity_degraded;
    out.integrity_degraded = true;
    out.state_dirty = true;
  }
  return out;
}

PostReplayOutcome post_replay_check(std::uint64_t parseable, std::uint64_t confirmed,
                                    bool integrity_degraded) {
  PostReplayOutcome out;
  out.integrity_degraded = integrity_degraded;
  if (parseable < confirmed) {
    out.log_conflict = !integrity_degraded;
    out.integrity_degraded = true;
    out.state_dirty = true;
  }
  return out;
}

TailPlan plan_tail_repair(std::string_view bytes) {
  TailPlan plan;
  // keep_bytes stays 0 here even when the file holds whole lines, so it is no length to cut to
  // unless the action is kTruncate.
  if (bytes.empty() || bytes.back() == '\n') return plan;
  const std::size_t last_lf = bytes.rfind('\n');
  plan.keep_bytes = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  const std::string_view tail = bytes.substr(plan.keep_bytes);
  plan.tail_bytes = tail.size();
  plan.line_number =
      static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.begin() + plan.keep_bytes, '\n')) +
      1;
  plan.action = json::parse(tail) ? TailAction::kAlign : TailAction::kTruncate;
  return plan;
}

bool is_orphan(std::size_t window_pos, std::optional<std::uint64_t> twig_id,
               std::optional<std::uint64_t> twig_pos) noexcept {
  if (!twig_id || !twig_pos) return true;
  return window_pos > 0 && *twig_id == 0 && *twig_pos == 0;
}

std::vector<SessionHeal> session_count_heals(const SessionLineCounts& lines_by_session,
                                             const std::vector<SessionEntry>& sessions) {
  std::vector<SessionHeal> heals;
  std::unordered_set<std::string_view> seen;
  for (const auto& [id, info] : sessions) {
    // The id is marked as seen before its count is checked, so a later duplicate is skipped even
    // when the first record needed no heal.
    if (!seen.insert(id).second) continue;
    const auto lines = lines_by_session.find(id);
    if (lines == lines_by_session.end() || info.message_count >= lines->second) continue;
    heals.push_back({id, info.message_count, lines->second});
  }
  return heals;
}

}  // namespace velk::tenant::reconcile
