#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "state/tenant_state.hpp"

// The decisions of a core load that bring the state back in line with the twig files after a
// crash, as pure functions over counts and texts: which count to trust, when the core is
// integrity-degraded, how a torn last twig line is repaired, which window messages lack a twig
// position and which session counters fall short of their twig lines. The load (tenant/load.cpp)
// does the reading, writing and logging around them.
namespace velk::tenant::reconcile {

// Three counts over the lines of all valid twig files of a core.
struct TwigCounts {
  std::uint64_t raw = 0;          // R: lines holding a character other than white space
  std::uint64_t parseable = 0;    // P: such lines that are one JSON value
  std::uint64_t tokenizable = 0;  // T: parseable objects whose "content" yields an index token

  friend bool operator==(const TwigCounts&, const TwigCounts&) = default;
};

// Which heal of the confirmed count applies.
enum class CountHeal {
  kNone,       // the confirmed count matches the raw lines (or nothing is on disk)
  kLostState,  // confirmed 0 (fresh or lost state): taken from the parseable lines
  kDownward,   // more confirmed than raw lines: lowered to the raw lines
  kUpward,     // more raw lines than confirmed: raised, the difference counted as unconfirmed
};

struct CountOutcome {
  CountHeal heal = CountHeal::kNone;
  std::uint64_t total = 0;              // the new _totalMessagesOnDisk
  std::uint64_t unconfirmed_added = 0;  // added to unconfirmed_materialized
  bool integrity_degraded = false;      // the new integrity_degraded
  bool state_dirty = false;             // the state changed in a way that must reach the disk
  bool log_conflict = false;            // a new integrity conflict to report
};

// The count reconciliation. With `confirmed` 0 the total becomes the parseable count (when there
// is one) and the integrity flag stays as it was. Otherwise the total becomes the raw count
// (upward drift also counts the difference as unconfirmed), and then the core is degraded
// exactly when fewer lines parse than the healed total confirms: a degraded core whose lines
// are whole again is released (without making the state dirty), and a conflict is reported only
// when the core was not degraded before.
[[nodiscard]] CountOutcome reconcile_counts(std::uint64_t confirmed, const TwigCounts& counts,
                                            bool integrity_degraded);

struct PostReplayOutcome {
  bool integrity_degraded = false;
  bool state_dirty = false;
  bool log_conflict = false;
};

// The check after the WAL replay: fewer parseable lines than confirmed messages degrade the core
// (reported unless it already was); enough lines change nothing, so this never clears the flag.
[[nodiscard]] PostReplayOutcome post_replay_check(std::uint64_t parseable, std::uint64_t confirmed,
                                                  bool integrity_degraded);

// What to do with the end of one twig file.
enum class TailAction {
  kNone,      // empty, or ends with a line feed: look at the previous file
  kAlign,     // the bytes after the last line feed are one JSON value: append a line feed
  kTruncate,  // they are not: cut the file back to just after its last line feed
};

struct TailPlan {
  TailAction action = TailAction::kNone;
  std::uint64_t keep_bytes = 0;   // length of the file up to and including its last line feed
  std::uint64_t tail_bytes = 0;   // bytes after the last line feed
  std::uint64_t line_number = 0;  // 1-based line number of the tail (line feeds before it + 1)

  friend bool operator==(const TailPlan&, const TailPlan&) = default;
};

// The repair of a file whose whole content is `bytes`.
[[nodiscard]] TailPlan plan_tail_repair(std::string_view bytes);

// Whether the window message at `window_pos` has no usable twig position: a missing twigId or
// twigPos, or (past the first message, which may really be message 0) both 0.
[[nodiscard]] bool is_orphan(std::size_t window_pos, std::optional<std::uint64_t> twig_id,
                             std::optional<std::uint64_t> twig_pos) noexcept;

// Twig lines per session id, looked up by a string_view of the id without making a string.
struct SessionIdHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view id) const noexcept {
    return std::hash<std::string_view>{}(id);
  }
};
using SessionLineCounts =
    std::unordered_map<std::string, std::uint64_t, SessionIdHash, std::equal_to<>>;

// A session whose stored messageCount is below the number of its twig lines.
struct SessionHeal {
  std::string session_id;
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  friend bool operator==(const SessionHeal&, const SessionHeal&) = default;
};

// In the order of `sessions`: a heal for the first session recorded under each id whose
// messageCount is below its count in `lines_by_session` (the twig lines of each session id,
// deleted messages included). Counts never go down here, and ids without a session are left
// alone.
[[nodiscard]] std::vector<SessionHeal> session_count_heals(
    const SessionLineCounts& lines_by_session, const std::vector<SessionEntry>& sessions);

}  // namespace velk::tenant::reconcile
