#include "tenant/reconcile.hpp"

#include <algorithm>
#include <unordered_map>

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

std::vector<SessionHeal> session_count_heals(
    const std::vector<std::string_view>& window_session_ids,
    const std::vector<SessionEntry>& sessions) {
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, std::uint64_t> counts;
  for (std::string_view id : window_session_ids) {
    auto [it, added] = counts.try_emplace(id, 0);
    if (added) order.push_back(id);
    ++it->second;
  }
  std::vector<SessionHeal> heals;
  for (std::string_view id : order) {
    const auto session =
        std::find_if(sessions.begin(), sessions.end(),
                     [id](const SessionEntry& entry) { return entry.first == id; });
    if (session == sessions.end()) continue;
    const std::uint64_t in_window = counts[id];
    if (session->second.message_count < in_window) {
      heals.push_back({std::string(id), session->second.message_count, in_window});
    }
  }
  return heals;
}

}  // namespace velk::tenant::reconcile
