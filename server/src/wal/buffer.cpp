#include "wal/buffer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "envcfg/envcfg.hpp"
#include "fs/fs.hpp"
#include "http/perf/registry.hpp"
#include "rt/runtime.hpp"
#include "twig/twig.hpp"
#include "wal/wal.hpp"

namespace velk::wal::buffer {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kBatchReserveBytes = 64 * 1024;
// A written entry beyond its key and data: member names, operation, checksum, id, time stamp.
constexpr std::size_t kWrittenEntryBytes = 256;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = velk::log::get("velk_core::wal::buffer");
  return log;
}

// What one flush took out of a buffer.
struct Batch {
  std::vector<WalItem> items;
  std::vector<CommitSender> waiters;
  std::map<std::uint64_t, TwigLines> twig_lines;

  [[nodiscard]] std::uint64_t line_count() const {
    std::uint64_t n = 0;
    for (const auto& [twig_id, lines] : twig_lines) n += lines.count;
    return n;
  }
};

Batch take_contents(WalBuffer& buffer) {
  Batch batch{std::exchange(buffer.items, {}), std::exchange(buffer.waiters, {}),
              std::exchange(buffer.twig_lines, {})};
  buffer.byte_total = 0;
  return batch;
}

void tell(std::vector<CommitSender>& waiters, const Status& outcome) {
  for (CommitSender& waiter : waiters) {
    // A waiter whose receiver is gone is skipped by send() itself.
    (void)waiter.send(outcome);
  }
}

// The WAL phase: every item stamped with one reading of the clock now, the whole batch in one
// append.
asio::awaitable<Status> append_wal_batch(stdfs::path wal_dir, std::vector<WalItem> items) {
  // Sized for the whole batch, so that a long entry is not copied as the text grows.
  std::size_t bytes = 0;
  for (const WalItem& item : items) {
    bytes += kWrittenEntryBytes + item.key.size() + json::written_string_size(item.data);
  }
  std::string text;
  text.reserve(std::max(kBatchReserveBytes, bytes));
  const EntryStamp stamp = EntryStamp::now();
  for (WalItem& item : items) {
    WalEntry::create(std::move(item.operation), std::move(item.key), std::move(item.data), stamp)
        .write_compact(text);
    text.push_back('\n');
  }
  Result<stdfs::path> segment = co_await resolve_segment_path(wal_dir);
  if (!segment) co_return fail(std::move(segment.error()));
  const bool sync = fs::should_sync(fs::Durability::kLog);
  Status appended = co_await fs::append_file_fsync(std::move(*segment), std::move(text), sync);
  co_return appended;
}

bool is_due(std::uint64_t entries, std::uint64_t bytes, std::uint64_t batch_max) {
  return entries >= batch_max || bytes >= kFlushByteThreshold;
}

enum class Take { kNothing, kTaken, kBusy };

// Takes the core's pending contents and marks the buffer as flushing. nullopt when there is
// nothing to write; the contention error when another flush keeps writing through every attempt.
asio::awaitable<Result<std::optional<Batch>>> take_batch(WalBuffers buffers, std::string core_id) {
  for (int attempt = 1;; ++attempt) {
    Take take = Take::kNothing;
    std::optional<Batch> batch;
    {
      auto map = co_await buffers->lock();
      auto it = map->find(core_id);
      if (it != map->end() && !it->second.empty()) {
        WalBuffer& buffer = it->second;
        if (buffer.flushing) {
          take = Take::kBusy;
        } else {
          buffer.flushing = true;
          batch = take_contents(buffer);
          take = Take::kTaken;
        }
      }
    }
    if (take != Take::kBusy) co_return batch;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::milliseconds(1));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (attempt >= kFlushAttempts) {
      co_return fail("flush_with_dir: flush_lock contention did not resolve ({} retries)",
                     kFlushAttempts);
    }
  }
}

// The WAL batch first; the twig lines only when it is on disk, each twig in one append. A failed
// twig does not stop the others; the first error is the batch's.
asio::awaitable<Status> write_batch(std::vector<WalItem> items,
                                    std::map<std::uint64_t, TwigLines> twig_lines,
                                    stdfs::path wal_dir, stdfs::path twigs_dir) {
  if (!items.empty()) {
    Status appended = co_await append_wal_batch(std::move(wal_dir), std::move(items));
    if (!appended) {
      logger()->error(
          "[wal] R357-W01: WAL batch append failed ({}), skipping twig phase ({} twigs) — "
          "commit fails closed, no unconfirmed twig materialization",
          appended.error().text, twig_lines.size());
      co_return appended;
    }
  }
  Status outcome;
  for (auto& [twig_id, lines] : twig_lines) {
    stdfs::path path = twig::file_path(twigs_dir, twig_id);
    const bool sync = fs::should_sync(fs::Durability::kLog);
    Status appended = co_await fs::append_file_fsync(std::move(path), std::move(lines.text), sync);
    if (!appended && outcome) outcome = std::move(appended);
  }
  co_return outcome;
}

// Tells the batch's waiters and releases the buffer. On success a drained buffer goes, with its
// directory entry. On failure the core is closed before anyone hears of it (a writer that learns
// it may reload the core and reset it at once, and that reset must find the flag set), and
// whatever was queued behind the batch fails too: written later, it would land at lines below
// its positions.
asio::awaitable<void> settle(WalBuffers buffers, FlushDirs dirs, std::string core_id,
                             std::vector<CommitSender> waiters, Status outcome) {
  if (outcome) {
    tell(waiters, outcome);
    std::optional<FlushDir> next;
    {
      auto map = co_await buffers->lock();
      auto it = map->find(core_id);
      if (it == map->end()) co_return;
      WalBuffer& buffer = it->second;
      buffer.flushing = false;
      if (buffer.empty()) {
        map->erase(it);
        auto dir_map = co_await dirs->lock();
        dir_map->erase(core_id);
      } else if (should_flush(buffer.items.size(), buffer.byte_total)) {
        // The buffer became due while this flush wrote; the threshold flushes its appenders
        // started are asleep until their next attempt, so hand the batch on at once.
        auto dir_map = co_await dirs->lock();
        auto dir = dir_map->find(core_id);
        if (dir != dir_map->end()) next = dir->second;
      }
    }
    if (next) {
      auto executor = co_await asio::this_coro::executor;
      rt::spawn(executor,
                threshold_flush_task(std::move(buffers), std::move(dirs), std::move(core_id),
                                     std::move(next->wal_dir), std::move(next->twigs_dir)));
    }
    co_return;
  }
  std::vector<CommitSender> behind;
  {
    auto map = co_await buffers->lock();
    WalBuffer& buffer = (*map)[core_id];
    buffer.flushing = false;
    buffer.failed = outcome.error().text;
    behind = take_contents(buffer).waiters;
  }
  tell(waiters, outcome);
  tell(behind, outcome);
}

}  // namespace

std::uint64_t WalBuffer::push_entry(std::string operation, std::string key, std::string data) {
  byte_total += operation.size() + key.size() + data.size() + kEntryOverheadBytes;
  items.push_back(WalItem{std::move(operation), std::move(key), std::move(data)});
  return byte_total;
}

std::uint64_t WalBuffer::push_twig_line(std::uint64_t twig_id, std::string_view line) {
  TwigLines& lines = twig_lines[twig_id];
  // Room for the line end too: a long first line would otherwise be copied to add it.
  if (lines.text.empty()) lines.text.reserve(line.size() + 1);
  lines.text.append(line);
  lines.text.push_back('\n');
  ++lines.count;
  byte_total += line.size() + kTwigLineOverheadBytes;
  return byte_total;
}

WalBuffers make_wal_buffers() { return std::make_shared<rt::AsyncMutex<WalBufferMap>>(); }
FlushDirs make_flush_dirs() { return std::make_shared<rt::AsyncMutex<FlushDirMap>>(); }

std::uint64_t batch_max_entries(std::optional<std::string_view> wal_batch_max,
                                std::optional<std::string_view> batch_max) {
  const std::optional<std::string_view> raw = wal_batch_max ? wal_batch_max : batch_max;
  if (!raw) return kDefaultBatchMaxEntries;
  const std::optional<std::uint64_t> n = envcfg::parse_u64(*raw);
  return n && *n != 0 ? *n : kDefaultBatchMaxEntries;
}

std::uint64_t batch_max_entries() {
  return batch_max_entries(envcfg::lookup("VELK_WAL_BATCH_MAX_ENTRIES"),
                           envcfg::lookup("VELK_BATCH_MAX"));
}

bool should_flush(std::uint64_t entries, std::uint64_t bytes) {
  return is_due(entries, bytes, batch_max_entries());
}

asio::awaitable<CommitReceiver> enqueue(WalBuffers buffers, FlushDirs dirs, std::string core_id,
                                        stdfs::path wal_dir, stdfs::path twigs_dir,
                                        std::string operation, std::string key, std::string data,
                                        std::uint64_t twig_id, std::string line) {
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
    {
      // Recorded under the buffer lock, so that no flush can drop the entry between this and
      // the push below and leave a buffered core without directories.
      auto dir_map = co_await dirs->lock();
      FlushDir& dir = (*dir_map)[core_id];
      if (dir.wal_dir.native() != wal_dir.native()) dir.wal_dir = wal_dir;
      if (dir.twigs_dir.native() != twigs_dir.native()) dir.twigs_dir = twigs_dir;
    }
    // Only the push that makes the buffer due starts a flush: every later push would start one
    // more task that finds the buffer flushing and sleeps, retries and takes partial batches.
    // A flush that leaves a due buffer behind starts the next one itself (settle).
    const std::uint64_t batch_max = batch_max_entries();
    const bool was_due = is_due(buffer.items.size(), buffer.byte_total, batch_max);
    buffer.push_entry(std::move(operation), std::move(key), std::move(data));
    buffer.push_twig_line(twig_id, line);
    buffer.waiters.push_back(std::move(sender));
    due = !was_due && is_due(buffer.items.size(), buffer.byte_total, batch_max);
  }
  if (due) {
    auto executor = co_await asio::this_coro::executor;
    rt::spawn(executor,
              threshold_flush_task(std::move(buffers), std::move(dirs), std::move(core_id),
                                   std::move(wal_dir), std::move(twigs_dir)));
  }
  co_return std::move(receiver);
}

asio::awaitable<void> threshold_flush_task(WalBuffers buffers, FlushDirs dirs, std::string core_id,
                                           stdfs::path wal_dir, stdfs::path twigs_dir) {
  std::string id = core_id;
  Result<std::uint64_t> flushed = co_await flush_with_dir(
      std::move(buffers), std::move(dirs), std::move(id), std::move(wal_dir), std::move(twigs_dir));
  if (!flushed) {
    logger()->warn("[wal-buffer] Threshold flush failed for {}: {}", core_id, flushed.error().text);
  }
}

asio::awaitable<Result<std::uint64_t>> flush_with_dir(WalBuffers buffers, FlushDirs dirs,
                                                      std::string core_id, stdfs::path wal_dir,
                                                      stdfs::path twigs_dir) {
  Result<std::optional<Batch>> taken = co_await take_batch(buffers, core_id);
  if (!taken) co_return fail(std::move(taken.error()));
  if (!taken->has_value()) co_return 0;
  Batch batch = std::move(**taken);
  const std::uint64_t count = batch.items.size() + batch.line_count();

  const auto started = std::chrono::steady_clock::now();
  Status written = co_await write_batch(std::move(batch.items), std::move(batch.twig_lines),
                                        std::move(wal_dir), std::move(twigs_dir));
  http::perf::registry().wal_groupcommit_flush.record(http::perf::elapsed_micros(started));

  co_await settle(std::move(buffers), std::move(dirs), std::move(core_id), std::move(batch.waiters),
                  written);
  if (!written) co_return fail(std::move(written.error()));
  co_return count;
}

asio::awaitable<std::vector<FlushTarget>> flush_targets(WalBuffers buffers, FlushDirs dirs) {
  std::vector<FlushTarget> targets;
  auto map = co_await buffers->lock();
  auto dir_map = co_await dirs->lock();
  for (const auto& [core_id, buffer] : *map) {
    if (buffer.empty()) continue;
    auto it = dir_map->find(core_id);
    if (it == dir_map->end()) continue;
    targets.push_back(FlushTarget{core_id, it->second.wal_dir, it->second.twigs_dir});
  }
  co_return targets;
}

asio::awaitable<std::optional<std::string>> failure(WalBuffers buffers, std::string core_id) {
  auto map = co_await buffers->lock();
  auto it = map->find(core_id);
  if (it == map->end()) co_return std::nullopt;
  co_return it->second.failed;
}

asio::awaitable<bool> reset_failed(WalBuffers buffers, FlushDirs dirs, std::string core_id) {
  auto map = co_await buffers->lock();
  auto it = map->find(core_id);
  if (it == map->end() || !it->second.failed) co_return false;
  WalBuffer& buffer = it->second;
  buffer.failed.reset();
  if (buffer.empty() && !buffer.flushing) {
    map->erase(it);
    auto dir_map = co_await dirs->lock();
    dir_map->erase(core_id);
  }
  co_return true;
}

}  // namespace velk::wal::buffer
