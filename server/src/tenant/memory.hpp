#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

// The memory the server process occupies, as the heap watchdog, the append path's memory guard
// and the window-index rebuild measure it: the resident set of the process, what the operating
// system keeps in physical memory for it (its working set).
namespace velk::tenant {

// The resident page count of a /proc/<pid>/statm text: its second field. The fields are ASCII
// decimal numbers separated by blanks (a final line feed allowed); nothing when the text has fewer
// than two fields, any field that is not all digits, or a number beyond 64 bits. Pure.
[[nodiscard]] std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view statm);

// Resident pages times the page size, in bytes, or nothing when the product overflows. Pure.
[[nodiscard]] std::optional<std::uint64_t> resident_bytes(std::uint64_t pages,
                                                          std::uint64_t page_size);

// The process's resident set in bytes, read from /proc/self/statm now; nothing when the file
// cannot be read or parsed. A small read of a kernel file, cheap enough for any task.
[[nodiscard]] std::optional<std::uint64_t> process_working_set_bytes();

// process_working_set_bytes() in MiB (the low 20 bits dropped); 0 when it cannot be read.
[[nodiscard]] std::uint64_t process_working_set_mb();

// One reading of a memory figure shared by every caller for a period: the write path asks on
// every append, and reading a kernel file per append costs more than the append's own work.
// Safe to call from any thread; when a reading is due, one caller reads while the others keep
// the previous reading.
class WorkingSetSampler {
 public:
  using Clock = std::chrono::steady_clock;

  WorkingSetSampler(std::function<std::uint64_t()> read, std::function<Clock::time_point()> now,
                    Clock::duration period);

  // The last reading, read anew when it is older than the period or forgotten.
  [[nodiscard]] std::uint64_t mb();
  // The next mb() reads anew: for a caller that has just freed memory and must not act on the
  // figure from before.
  void forget();

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

  std::function<std::uint64_t()> read_;
  std::function<Clock::time_point()> now_;
  Clock::duration period_;
  std::atomic<std::int64_t> taken_at_{kNever};  // Clock ticks since its epoch
  std::atomic<std::uint64_t> value_{0};
  std::atomic<bool> has_value_{false};
};

// Hands the allocator's free pages back to the operating system (glibc malloc_trim over every
// arena), then forgets the shared sample so that the next reading sees the relief. Allocations
// made on one thread and freed on another, and short-lived buffers between lasting ones, leave
// free pages that glibc's per-thread arenas otherwise keep resident for good. Takes each arena's
// lock in turn and walks its free lists, so it costs time in the heap's size: call it from the
// blocking pool, not from a task thread. Any thread; never fails.
void return_freed_memory();

// A glibc malloc option the server sets at start (a mallopt parameter and its value), with the
// two names under which the environment sets it instead: a variable such as MALLOC_ARENA_MAX,
// and a tunable such as glibc.malloc.arena_max inside GLIBC_TUNABLES.
struct AllocatorSetting {
  int parameter = 0;
  int value = 0;
  std::string_view variable;
  std::string_view tunable;
};

// Whether the environment chose `setting` itself: `variable` (the value of setting.variable) is
// set, to any text, or `tunables` (the value of GLIBC_TUNABLES) holds setting.tunable as the name
// of one of its colon-separated name=value items. Pure.
[[nodiscard]] bool environment_chooses(const AllocatorSetting& setting,
                                       std::optional<std::string_view> variable,
                                       std::optional<std::string_view> tunables);

// Sets glibc's malloc options for a long-running server, each unless the environment chose it
// (environment_chooses): a fixed mmap threshold of 128 KiB, glibc's initial one. By default glibc
// raises the threshold to the size of every mapped block freed (up to 32 MiB), so that once a
// table's index or a long queue has been resized, its next, larger block comes from an arena, and
// the block it replaces leaves a hole there that the small lasting allocations of later messages
// then pin: the working set grew by several times the memory in use per message. And a trim
// threshold of 1 MiB: with the mmap threshold fixed, glibc keeps its initial 128 KiB, so the
// free space a request's temporaries left at the top of an arena went back to the system at once
// and the next request faulted the same pages in again (a window recall of 4000 matches ran at
// half its speed). Free pages past that go back as before, and return_freed_memory() hands back
// the rest. Call once at process start, before other threads exist; never fails. Not for the
// embedding library: the allocator there is its host's.
void tune_allocator();

// process_working_set_mb() sampled at most every 100 ms, shared by the whole process.
[[nodiscard]] std::uint64_t sampled_working_set_mb();
// Forgets that shared sample (WorkingSetSampler::forget).
void forget_working_set_sample();

}  // namespace velk::tenant
