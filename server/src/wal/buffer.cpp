#include "wal/buffer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "envcfg/envcfg.hpp"
#include "envcfg/variables.hpp"
#include "fs/fs.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "twig/twig.hpp"
#include "wal/wal.hpp"

namespace velk::wal::buffer {

// A pass that waits for its owner's lock can be overtaken by a holder of that lock that asks for
// a flush of the core only afterwards: the holder waits for the flush applying now, which would
// wait for the holder's lock. A lock wait cannot be withdrawn, so the pass waits for the lock in a
// task of its own and the flush waits only for the verdict; the task once it holds the lock, and
// the holder when it registers (under wal_buffers, which the flush publishes the race under
// too), each try to decide, and the first one wins. A task that lost gives its lock back at
// once, untouched; a holder that lost finds the pass applied, or being applied under a lock it
// does not hold yet. So the run is applied exactly once, and the flush never waits for a lock
// whose holder waits for it.
struct ApplyRace {
  ApplyRace(const void* of, rt::OneShot<bool>::Sender to) : owner(of), verdict(std::move(to)) {}

  const void* owner;
  // To the flush, from the winner only: true once the pass has applied under its task's lock,
  // false when it is to apply under the holder's.
  rt::OneShot<bool>::Sender verdict;

  // True for the first caller only.
  bool decide() noexcept { return !decided_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> decided_{false};
};

namespace {

namespace asio = boost::asio;

// A written entry beyond its key and data: member names, operation, checksum, id, time stamp.
constexpr std::size_t kWrittenEntryBytes = 256;

constexpr auto logger = &velk::log::logger<"velk_core::wal::buffer">;

// What one flush took out of a buffer.
struct Batch {
  std::vector<WalItem> items;
  std::vector<CommitSender> waiters;
  std::vector<std::shared_ptr<CommitStep>> steps;
  std::map<std::uint64_t, TwigLines> twig_lines;
  std::vector<SharedLine> shared_lines;
  std::vector<FollowUpLine> follow_ups;
  FlushDir dirs;

  [[nodiscard]] std::uint64_t line_count() const {
    std::uint64_t n = 0;
    for (const auto& [twig_id, lines] : twig_lines) n += lines.count;
    return n;
  }
};

Batch take_contents(WalBuffer& buffer) {
  Batch batch{std::exchange(buffer.items, {}),
              std::exchange(buffer.waiters, {}),
              std::exchange(buffer.steps, {}),
              std::exchange(buffer.twig_lines, {}),
              std::exchange(buffer.shared_lines, {}),
              std::exchange(buffer.follow_ups, {}),
              buffer.dirs};
  buffer.byte_total = 0;
  return batch;
}

bool has_dirs(const WalBuffer& buffer) { return !buffer.dirs.wal_dir.empty(); }

// The outcome goes to every waiter now; their tasks resume when `wake` is released.
void tell(std::vector<CommitSender>& waiters, const Status& outcome, rt::WakeBatch& wake) {
  for (CommitSender& waiter : waiters) {
    // A waiter whose receiver is gone is skipped by send() itself.
    (void)waiter.send(outcome, wake);
  }
}

// Hands the turn to the first waiting flush that is still there; the flushing flag stays set
// for it. False when nobody (alive) waits.
bool pass_turn(WalBuffer& buffer, rt::WakeBatch& wake) {
  while (!buffer.waiting_flushes.empty()) {
    FlushTurn next = std::move(buffer.waiting_flushes.front());
    buffer.waiting_flushes.pop_front();
    if (next.sender.send(true, wake)) return true;
  }
  return false;
}

std::deque<FlushTurn> take_waiting_flushes(WalBuffer& buffer) {
  return std::exchange(buffer.waiting_flushes, {});
}

// The WAL batch text: every item stamped with one reading of the clock now. An item of
// `shared` takes its data from its line in `twig_lines`.
std::string wal_batch_text(const std::vector<WalItem>& items, std::span<const SharedLine> shared,
                           const std::map<std::uint64_t, TwigLines>& twig_lines) {
  std::vector<std::string_view> data;
  data.reserve(items.size());
  for (const WalItem& item : items) data.emplace_back(item.data);
  for (const SharedLine& line : shared) {
    const auto lines = twig_lines.find(line.twig_id);
    if (line.item < data.size() && lines != twig_lines.end()) {
      data[line.item] = std::string_view(lines->second.text).substr(line.offset, line.size);
    }
  }
  // Sized for the whole batch, so that a long entry is not copied as the text grows; and no
  // larger, since freeing a block of 64 KiB or more makes glibc hand the top of the thread's
  // arena back to the kernel, which every small batch then paid for in page faults.
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    bytes += kWrittenEntryBytes + items[i].key.size() + json::written_string_size(data[i]);
  }
  std::string text;
  text.reserve(bytes);
  const EntryStamp stamp = EntryStamp::now();
  for (std::size_t i = 0; i < items.size(); ++i) {
    write_entry(text, items[i].operation, items[i].key, data[i], stamp);
    text.push_back('\n');
  }
  return text;
}

void log_skipped_twig_phase(const Error& error, std::size_t twigs) {
  logger()->error(
      "[wal] R357-W01: WAL batch append failed ({}), skipping twig phase ({} twigs) — "
      "commit fails closed, no unconfirmed twig materialization",
      error.text, twigs);
}

bool is_due(std::uint64_t entries, std::uint64_t bytes, std::uint64_t batch_max) {
  return entries >= batch_max || bytes >= kFlushByteThreshold;
}

asio::awaitable<void> deferred_flush(WalBuffers buffers, std::string core_id) {
  // Deferred, not posted: the flush takes its batch only once the handler that started it has
  // run, so the writers one batch resumed together (one post) have all queued again by then and
  // go into one batch instead of being cut at the threshold.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::defer(executor, asio::use_awaitable);
  co_await threshold_flush_task(std::move(buffers), std::move(core_id));
}

void start_flush(asio::any_io_executor executor, WalBuffers buffers, std::string core_id) {
  rt::spawn(std::move(executor), deferred_flush(std::move(buffers), std::move(core_id)));
}

// Takes the core's pending contents and marks the buffer as flushing. nullopt when there is
// nothing to write. Waits for its turn behind the flush writing now for as long as the batches
// ahead of it take: a slow disk makes a write late, never failed.
asio::awaitable<std::optional<Batch>> take_batch(WalBuffers buffers, std::string core_id,
                                                 const void* held, bool wait_for_turn) {
  bool holding = false;
  std::optional<rt::OneShot<bool>::Receiver> turn;
  {
    auto map = co_await buffers->lock();
    auto it = map->find(core_id);
    if (it == map->end() || !has_dirs(it->second)) co_return std::optional<Batch>();
    WalBuffer& buffer = it->second;
    if (!buffer.flushing) {
      if (buffer.empty()) co_return std::optional<Batch>();
      buffer.flushing = true;
      co_return std::optional<Batch>(take_contents(buffer));
    }
    // A holder waits for the flush writing now even with nothing queued behind it: that batch's
    // lines are still landing, or its pass waits for the lock the holder holds, and the holder
    // must not change the core's files or record until the batch is on disk and applied (under
    // the holder's lock, by the lending below). The flush ends by answering this turn: false
    // when the buffer is drained.
    if (buffer.empty() && held == nullptr) co_return std::optional<Batch>();
    // The flush writing now passes its turn on or drains the buffer when it ends, so what is
    // queued behind it is written without this caller.
    if (!wait_for_turn) co_return std::optional<Batch>();
    auto [sender, receiver] = rt::OneShot<bool>::make();
    buffer.waiting_flushes.push_back(FlushTurn{std::move(sender)});
    turn.emplace(std::move(receiver));
    if (held != nullptr) {
      buffer.held_owners.push_back(held);
      holding = true;
      // The flush applying now may wait for the lock this caller holds already.
      const std::shared_ptr<ApplyRace>& race = buffer.pending_apply;
      if (race && race->owner == held && race->decide()) (void)race->verdict.send(false);
    }
  }
  // The flush ahead always answers: it hands this one the turn, or finds nothing left for it
  // (closed only when the runtime ends first).
  std::optional<bool> mine = co_await turn->receive();
  auto map = co_await buffers->lock();
  auto it = map->find(core_id);
  // Ends this flush's hold: from here on the caller's lock is its own again, and no flush ahead
  // may apply under it.
  if (holding && it != map->end()) {
    std::vector<const void*>& owners = it->second.held_owners;
    auto held_here = std::find(owners.begin(), owners.end(), held);
    if (held_here != owners.end()) owners.erase(held_here);
  }
  if (!mine || !*mine) co_return std::optional<Batch>();
  // A buffer whose flag is set is never removed, so it is there; the check is for safety only.
  if (it == map->end()) co_return std::optional<Batch>();
  co_return std::optional<Batch>(take_contents(it->second));
}

// The pass of a race, once its task holds the owner's lock, unless a holder decided first.
asio::awaitable<void> apply_when_locked(std::shared_ptr<ApplyRace> race,
                                        std::vector<std::shared_ptr<CommitStep>> run) {
  std::unique_ptr<CommitStep::OwnerLock> lock = co_await run.front()->lock_owner();
  if (!race->decide()) co_return;
  co_await run.front()->apply_pass(run, std::move(lock));
  (void)race->verdict.send(true);
}

// Applies one owner's run: at once under the lock of the flush's caller or of a waiting flush's
// caller when that one holds the owner's, else as the race of ApplyRace decides.
asio::awaitable<void> apply_run(const WalBuffers& buffers, const std::string& core_id,
                                std::span<const std::shared_ptr<CommitStep>> run,
                                const void* held) {
  const void* owner = run.front()->owner();
  std::shared_ptr<ApplyRace> race;
  std::optional<rt::OneShot<bool>::Receiver> verdict;
  if (owner != held) {
    auto map = co_await buffers->lock();
    auto it = map->find(core_id);
    const bool borrowed =
        it != map->end() && std::find(it->second.held_owners.begin(), it->second.held_owners.end(),
                                      owner) != it->second.held_owners.end();
    if (!borrowed) {
      auto [sender, receiver] = rt::OneShot<bool>::make();
      race = std::make_shared<ApplyRace>(owner, std::move(sender));
      verdict.emplace(std::move(receiver));
      // A buffer whose flag is set is never removed, so it is there.
      if (it != map->end()) it->second.pending_apply = race;
    }
  }
  if (race) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<CommitStep>> steps(run.begin(), run.end());
    rt::spawn(std::move(executor), apply_when_locked(race, std::move(steps)));
    const std::optional<bool> applied = co_await verdict->receive();
    // Closed: the runtime ended with the task still waiting for the lock; nothing was applied.
    if (!applied || *applied) co_return;
  }
  co_await run.front()->apply_pass(run, nullptr);
}

// Applies the committed steps in queue order, one pass per run of one owner.
asio::awaitable<void> apply_steps(const WalBuffers& buffers, const std::string& core_id,
                                  const std::vector<std::shared_ptr<CommitStep>>& steps,
                                  const void* held) {
  std::size_t begin = 0;
  while (begin < steps.size()) {
    if (!steps[begin]) {
      ++begin;
      continue;
    }
    const void* owner = steps[begin]->owner();
    std::size_t end = begin + 1;
    while (end < steps.size() && steps[end] && steps[end]->owner() == owner) ++end;
    co_await apply_run(
        buffers, core_id,
        std::span<const std::shared_ptr<CommitStep>>(steps.data() + begin, end - begin), held);
    begin = end;
  }
}

struct FollowUpsMade {
  std::vector<Status> results;
};

// The batch's appends with its follow-up lines behind them, in the same trip, under the lines'
// holds; a follow-up that fails is reported to its own writer and fails nothing.
asio::awaitable<FollowUpsMade> write_with_follow_ups(std::vector<fs::FileAppend> appends,
                                                     std::vector<FollowUpLine> follow_ups) {
  std::vector<std::shared_ptr<void>> holds;
  std::vector<decltype(FollowUpLine::hold)> taken;
  std::vector<fs::FileAppend> lines;
  lines.reserve(follow_ups.size());
  for (FollowUpLine& line : follow_ups) {
    if (line.hold != nullptr && std::ranges::find(taken, line.hold) == taken.end()) {
      taken.push_back(line.hold);
      holds.push_back(co_await line.hold());
    }
    lines.push_back(fs::FileAppend{std::move(line.file), std::move(line.text),
                                   fs::should_sync(fs::Durability::kWindowFile), false});
  }
  fs::AppendsWithFollowUps made =
      co_await fs::append_files_sync_together(std::move(appends), std::move(lines));
  holds.clear();
  for (std::size_t i = 0; i < made.follow_ups.size(); ++i) {
    if (!made.follow_ups[i] && follow_ups[i].failed != nullptr) {
      follow_ups[i].failed(made.follow_ups[i].error());
    }
  }
  co_return FollowUpsMade{std::move(made.results)};
}

// The WAL batch first, in one append to the segment resolved once for it, then each twig's lines
// in one append, all in one trip to the blocking pool. The twig lines are written only once the
// batch's WAL write stood, and the syncs of all the files overlap, which costs about one sync
// instead of one per file; should the WAL's sync fail, the twig lines are cut back again before
// anyone hears, so that no twig file keeps a line of a batch whose WAL append failed. A failed
// twig does not stop the others; the first error is the batch's.
asio::awaitable<Status> write_batch(std::vector<WalItem> items,
                                    std::vector<SharedLine> shared_lines,
                                    std::map<std::uint64_t, TwigLines> twig_lines,
                                    std::vector<FollowUpLine> follow_ups, FlushDir dirs) {
  const std::size_t twigs = twig_lines.size();
  const bool has_wal = !items.empty();
  std::vector<fs::FileAppend> appends;
  appends.reserve(twigs + 1);
  if (has_wal) {
    std::string text = wal_batch_text(items, shared_lines, twig_lines);
    std::vector<WalItem>().swap(items);
    Result<stdfs::path> segment = co_await resolve_segment_path(std::move(dirs.wal_dir));
    if (!segment) {
      log_skipped_twig_phase(segment.error(), twigs);
      co_return fail(std::move(segment.error()));
    }
    appends.push_back(fs::FileAppend{std::move(*segment), std::move(text),
                                     fs::should_sync(fs::Durability::kLog), true});
  }
  for (auto& [twig_id, lines] : twig_lines) {
    appends.push_back(fs::FileAppend{twig::file_path(dirs.twigs_dir, twig_id),
                                     std::move(lines.text), fs::should_sync(fs::Durability::kLog),
                                     false});
  }
  if (appends.empty()) co_return Status{};
  std::vector<Status> results;
  if (follow_ups.empty()) {
    results = co_await fs::append_files_sync_together(std::move(appends));
  } else {
    FollowUpsMade made = co_await write_with_follow_ups(std::move(appends), std::move(follow_ups));
    results = std::move(made.results);
  }
  if (has_wal && !results.front()) {
    log_skipped_twig_phase(results.front().error(), twigs);
    co_return std::move(results.front());
  }
  for (Status& result : results) {
    if (!result) co_return std::move(result);
  }
  co_return Status{};
}

// Tells the batch's waiters and ends the turn. On success a drained buffer goes; one with writes
// queued behind the batch passes the turn on, or gets its next flush started at once. On failure
// the core is closed before anyone hears of it (a writer that learns it may reload the core and
// reset it at once, and that reset must find the flag set), and whatever was queued behind the
// batch fails too: written later, it would land at lines below its positions. Waiting flushes
// that get no turn find nothing left to write. Every task woken here resumes through one post
// per executor, after the lock is released.
asio::awaitable<void> settle(WalBuffers buffers, std::string core_id,
                             std::vector<CommitSender> waiters, Status outcome) {
  rt::WakeBatch wake;
  std::deque<FlushTurn> no_turn;
  bool drain = false;
  if (outcome) {
    tell(waiters, outcome, wake);
    auto map = co_await buffers->lock();
    auto it = map->find(core_id);
    if (it == map->end()) co_return;
    WalBuffer& buffer = it->second;
    buffer.pending_apply.reset();
    if (buffer.empty()) {
      no_turn = take_waiting_flushes(buffer);
      map->erase(it);
    } else if (!pass_turn(buffer, wake)) {
      buffer.flushing = false;
      drain = true;
    }
  } else {
    std::vector<CommitSender> behind;
    {
      auto map = co_await buffers->lock();
      WalBuffer& buffer = (*map)[core_id];
      buffer.flushing = false;
      buffer.failed = outcome.error().text;
      behind = take_contents(buffer).waiters;
      no_turn = take_waiting_flushes(buffer);
    }
    tell(waiters, outcome, wake);
    tell(behind, outcome, wake);
  }
  for (FlushTurn& waiting : no_turn) (void)waiting.sender.send(false, wake);
  wake.release();
  if (drain) {
    auto executor = co_await asio::this_coro::executor;
    start_flush(std::move(executor), std::move(buffers), std::move(core_id));
  }
}

}  // namespace

std::uint64_t WalBuffer::push_entry(std::string operation, std::string key, std::string data) {
  byte_total += operation.size() + key.size() + data.size() + kEntryOverheadBytes;
  items.push_back(WalItem{std::move(operation), std::move(key), std::move(data)});
  return byte_total;
}

std::uint64_t WalBuffer::push_entry_with_line(std::string operation, std::string key,
                                              std::uint64_t twig_id, std::string line) {
  const std::size_t size = line.size();
  byte_total += operation.size() + key.size() + size + kEntryOverheadBytes;
  const TwigLines& lines = twig_lines[twig_id];
  shared_lines.push_back(SharedLine{
      .item = items.size(), .twig_id = twig_id, .offset = lines.text.size(), .size = size});
  items.push_back(WalItem{std::move(operation), std::move(key), std::string()});
  return push_twig_line(twig_id, std::move(line));
}

std::uint64_t WalBuffer::push_twig_line(std::uint64_t twig_id, std::string line) {
  TwigLines& lines = twig_lines[twig_id];
  const std::size_t size = line.size();
  if (lines.text.empty()) {
    // A twig's first line becomes its text: a long line is not copied. The line end goes into
    // the line's spare room when it has some.
    lines.text = std::move(line);
  } else {
    lines.text.append(line);
  }
  lines.text.push_back('\n');
  ++lines.count;
  byte_total += size + kTwigLineOverheadBytes;
  return byte_total;
}

WalBuffers make_wal_buffers() { return std::make_shared<rt::AsyncMutex<WalBufferMap>>(); }

std::uint64_t batch_max_entries(std::optional<std::string_view> wal_batch_max,
                                std::optional<std::string_view> batch_max) {
  const std::optional<std::string_view> raw = wal_batch_max ? wal_batch_max : batch_max;
  if (!raw) return kDefaultBatchMaxEntries;
  const std::optional<std::uint64_t> n = envcfg::parse_u64(*raw);
  return n && *n != 0 ? *n : kDefaultBatchMaxEntries;
}

static_assert(kDefaultBatchMaxEntries == envcfg::number_default(envcfg::var::kWalBatchMaxEntries));
static_assert(kDefaultBatchMaxEntries == envcfg::number_default(envcfg::var::kBatchMax));

std::uint64_t batch_max_entries() {
  return batch_max_entries(envcfg::lookup(envcfg::var::kWalBatchMaxEntries.name),
                           envcfg::lookup(envcfg::var::kBatchMax.name));
}

bool should_flush(std::uint64_t entries, std::uint64_t bytes) {
  return is_due(entries, bytes, batch_max_entries());
}

asio::awaitable<CommitReceiver> enqueue(WalBuffers buffers, std::string core_id, FlushDir dirs,
                                        WalItem item, std::uint64_t twig_id, std::string line,
                                        std::shared_ptr<CommitStep> step, Start start,
                                        EntryData data, std::optional<FollowUpLine> follow_up) {
  auto [sender, receiver] = CommitChannel::make();
  bool due = false;
  {
    auto map = co_await buffers->lock();
    WalBuffer& buffer = (*map)[core_id];
    if (buffer.failed) {
      (void)sender.send(
          fail("enqueue {}: core failed closed after a group-commit failure, reload it: {}",
               core_id, *buffer.failed));
      co_return std::move(receiver);
    }
    if (buffer.dirs.wal_dir.native() != dirs.wal_dir.native()) {
      buffer.dirs.wal_dir = std::move(dirs.wal_dir);
    }
    if (buffer.dirs.twigs_dir.native() != dirs.twigs_dir.native()) {
      buffer.dirs.twigs_dir = std::move(dirs.twigs_dir);
    }
    // Only the push that makes an idle buffer due starts a flush: every later push would start
    // one more task that only finds the buffer taken. A running flush starts the next one
    // itself when it ends (settle).
    const std::uint64_t batch_max = batch_max_entries();
    const bool was_due = is_due(buffer.items.size(), buffer.byte_total, batch_max);
    if (data == EntryData::kLine) {
      buffer.push_entry_with_line(std::move(item.operation), std::move(item.key), twig_id,
                                  std::move(line));
    } else {
      buffer.push_entry(std::move(item.operation), std::move(item.key), std::move(item.data));
      buffer.push_twig_line(twig_id, std::move(line));
    }
    if (follow_up) {
      std::vector<FollowUpLine>& lines = buffer.follow_ups;
      if (!lines.empty() && lines.back().file.native() == follow_up->file.native()) {
        lines.back().text.append(follow_up->text);
      } else {
        lines.push_back(std::move(*follow_up));
      }
    }
    buffer.waiters.push_back(std::move(sender));
    buffer.steps.push_back(std::move(step));
    due = !buffer.flushing && !was_due &&
          (start == Start::kNow || is_due(buffer.items.size(), buffer.byte_total, batch_max));
  }
  if (due) {
    auto executor = co_await asio::this_coro::executor;
    start_flush(std::move(executor), std::move(buffers), std::move(core_id));
  }
  co_return std::move(receiver);
}

asio::awaitable<void> threshold_flush_task(WalBuffers buffers, std::string core_id) {
  std::string id = core_id;
  Result<std::uint64_t> flushed = co_await flush_with_dir(std::move(buffers), std::move(id));
  if (!flushed) {
    logger()->warn("[wal-buffer] Threshold flush failed for {}: {}", core_id, flushed.error().text);
  }
}

namespace {

asio::awaitable<Result<std::uint64_t>> run_flush(WalBuffers buffers, std::string core_id,
                                                 const void* held, bool wait_for_turn) {
  std::optional<Batch> taken = co_await take_batch(buffers, core_id, held, wait_for_turn);
  if (!taken) co_return 0;
  Batch batch = std::move(*taken);
  const std::uint64_t count = batch.items.size() + batch.line_count();

  const auto started = std::chrono::steady_clock::now();
  Status written = co_await write_batch(std::move(batch.items), std::move(batch.shared_lines),
                                        std::move(batch.twig_lines), std::move(batch.follow_ups),
                                        std::move(batch.dirs));
  perf::registry().wal_groupcommit_flush.record(perf::elapsed_micros(started));

  if (written) co_await apply_steps(buffers, core_id, batch.steps, held);
  co_await settle(std::move(buffers), std::move(core_id), std::move(batch.waiters), written);
  if (!written) co_return fail(std::move(written.error()));
  co_return count;
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> flush_with_dir(WalBuffers buffers, std::string core_id,
                                                      const void* held) {
  return run_flush(std::move(buffers), std::move(core_id), held, true);
}

asio::awaitable<Result<std::uint64_t>> flush_unless_writing(WalBuffers buffers,
                                                            std::string core_id) {
  return run_flush(std::move(buffers), std::move(core_id), nullptr, false);
}

asio::awaitable<std::vector<FlushTarget>> flush_targets(WalBuffers buffers) {
  std::vector<FlushTarget> targets;
  auto map = co_await buffers->lock();
  for (const auto& [core_id, buffer] : *map) {
    if (buffer.empty() || !has_dirs(buffer)) continue;
    targets.push_back(FlushTarget{core_id, buffer.dirs.wal_dir, buffer.dirs.twigs_dir});
  }
  co_return targets;
}

asio::awaitable<std::optional<std::string>> failure(WalBuffers buffers, std::string core_id) {
  auto map = co_await buffers->lock();
  auto it = map->find(core_id);
  if (it == map->end()) co_return std::nullopt;
  co_return it->second.failed;
}

asio::awaitable<bool> reset_failed(WalBuffers buffers, std::string core_id) {
  auto map = co_await buffers->lock();
  auto it = map->find(core_id);
  if (it == map->end() || !it->second.failed) co_return false;
  WalBuffer& buffer = it->second;
  buffer.failed.reset();
  if (buffer.empty() && !buffer.flushing) map->erase(it);
  co_return true;
}

}  // namespace velk::wal::buffer
