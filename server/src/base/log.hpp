#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "base/fmt_engine.hpp"

// One logger per module target ("velk_core", "velk_core::tenant", "velk_core::wal::buffer"), all
// writing through one synchronous stderr sink, which escapes control characters so that one log
// record is always one line. Outside text is always passed as a format argument, never as the
// format string: `log->info("Data: {}", dir);`.
namespace velk::log {

// Sets up process logging: every logger at level info, then the per-logger filter from the
// SPDLOG_LEVEL variable ("debug", "velk_core::wal=trace,velk_core=warn", ...; unknown level
// names are ignored). Loggers created later get the same filter. Also makes "velk_core" the
// default spdlog logger so nothing ever writes to standard output. Called by the program entry
// before its first line; calling it again re-reads the variable.
void init();

// The logger named `name`, created on first use with the shared sink and the level filter in
// force, then cached: later calls return the same object. Thread-safe. Callers on hot paths keep
// the pointer (`static const auto log = velk::log::get("velk_core::wal");`).
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string_view name);

// A logger name as a template argument: the text of a string literal, without its final NUL.
template <std::size_t N>
struct LoggerName {
  char text[N - 1] = {};
  constexpr LoggerName(const char (&literal)[N]) {  // NOLINT(google-explicit-constructor)
    std::copy_n(literal, N - 1, text);
  }
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

// The logger named `Name`, looked up once per name in the whole program and then kept, so that
// a call on a hot path costs no lookup. A source file names its module's logger once,
// `constexpr auto logger = &velk::log::logger<"velk_core::tenant">;`, and then writes
// `logger()->warn(...)`. Thread-safe; the same object as get(Name).
template <LoggerName Name>
[[nodiscard]] const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = get(Name.view());
  return log;
}

// `text` with its control characters escaped, so that text from outside can never end a log
// record early, forge the next one or drive a terminal: line feed, carriage return and tab
// become \n, \r and \t; the other C0 controls, DEL and the C1 controls (U+0080 to U+009F) become
// \u00xx with lowercase hex digits. Everything else is copied unchanged: other UTF-8, invalid
// bytes, and the backslash itself (so text without controls, the usual case, keeps its exact
// bytes). The shared sink applies it to every message, so callers never call it themselves.
// Pure.
[[nodiscard]] std::string escape_controls(std::string_view text);

// ---- Episodes: a lasting condition is said once, not once per occurrence ----

// A run of occurrences of one condition (a file write that keeps failing, memory that stays
// high): from the first occurrence to the next check that finds the condition over.
struct Episode {
  std::uint64_t count = 0;    // occurrences so far
  std::uint64_t said_ms = 0;  // the caller's clock, in milliseconds, at the last line about it
};

// What a check of the condition gives the log.
enum class EpisodeNotice {
  kNone,
  kBegan,    // the occurrence that began an episode
  kLasting,  // an occurrence `interval_ms` or more after the last line about the episode
  kEnded,    // the check that found the condition over and ended an episode
};

struct EpisodeStep {
  std::optional<Episode> episode;  // the episode after the check; none when over
  EpisodeNotice notice = EpisodeNotice::kNone;
  std::uint64_t count = 0;  // occurrences of the episode the check continued or ended
};

// The step of a check at `now_ms` that found the condition (`occurred`) or not, after `episode`
// (none: the last check did not find it). A clock that went back counts as no time passed. Pure.
[[nodiscard]] EpisodeStep next_episode_step(std::optional<Episode> episode, bool occurred,
                                            std::uint64_t now_ms,
                                            std::uint64_t interval_ms) noexcept;

// One line as a Capture saw it: the logger's name, the level and the formatted message text as
// written (escaped, without the pattern's time stamp and tags).
struct CapturedLine {
  std::string logger;
  spdlog::level::level_enum level = spdlog::level::info;
  std::string text;
};

// Test hook: while alive, receives a copy of every line that passes its logger's level, in
// addition to stderr. Several may be alive at once; each sees the lines logged in its lifetime.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The lines seen so far, oldest first.
  [[nodiscard]] std::vector<CapturedLine> lines() const;
  // True when some line's text equals `text` exactly.
  [[nodiscard]] bool contains(std::string_view text) const;
  // Forgets the lines seen so far.
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velk::log
