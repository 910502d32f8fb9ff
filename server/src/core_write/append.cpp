#include "core_write/append.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "core_write/repeats.hpp"
#include "perf/registry.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "runtimecfg/heap.hpp"
#include "search/text/text.hpp"
#include "search/window/index.hpp"
#include "tenant/evict.hpp"
#include "tenant/memory.hpp"
#include "tenant/registry.hpp"

namespace velk::core_write {
namespace {

namespace asio = boost::asio;

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

AppendOutcome outcome_of(AppendOutcome::Kind kind) { return AppendOutcome{.kind = kind}; }

// From this size on, a content's tokens are worked out beside its hashes and line rather than
// after them; below it, handing work to the pool would cost more than it saves.
constexpr std::size_t kTokenizeAsideBytes = 1 << 20;

using TokenChannel = rt::OneShot<std::vector<std::string>>;

// `content` outlives the work: its writer awaits the tokens before it lets go of the message, and
// the runtime ends blocking work before it destroys any task.
asio::awaitable<void> tokenize_aside(std::string_view content, TokenChannel::Sender tokens) {
  auto work = [content] { return search::text::document_tokens(content); };
  std::vector<std::string> made = co_await rt::run_blocking(std::move(work));
  (void)tokens.send(std::move(made));
}

// prepare_single for a long content. Tokenizing it takes about as long as hashing it and drafting
// its line together, and neither needs the other, so the tokens are made on the blocking pool
// meanwhile. Tokens that do not arrive (the pool's job failed) are made here.
asio::awaitable<PreparedParts> prepare_long(const NewMessage& message, MessageHashes& hashes) {
  auto [sender, receiver] = TokenChannel::make();
  rt::spawn(co_await asio::this_coro::executor, tokenize_aside(message.content, std::move(sender)));
  hashes = hash_message(message);
  PreparedParts prepared{.tokens = {}, .line = draft_line(message, hashes, LineForm::kSingle)};
  std::optional<std::vector<std::string>> tokens = co_await receiver.receive();
  prepared.tokens = tokens ? std::move(*tokens) : search::text::document_tokens(message.content);
  co_return prepared;
}

// Counts one append among its core's arriving ones (CoreWrites::arriving_appends) from the moment
// it holds a handle of the core until it queues its write or gives up, and follows the core when
// the append resolves it again.
class ArrivingAppend {
 public:
  explicit ArrivingAppend(tenant::CoreHandle handle) : handle_(std::move(handle)) {
    handle_->unlocked().writes.arriving_appends.add();
  }
  ArrivingAppend(const ArrivingAppend&) = delete;
  ArrivingAppend& operator=(const ArrivingAppend&) = delete;
  ~ArrivingAppend() { (void)leave(); }

  void follow(const tenant::CoreHandle& handle) {
    if (handle == handle_) return;
    (void)leave();
    handle_ = handle;
    handle_->unlocked().writes.arriving_appends.add();
  }
  // Leaves the count; true when no other append of the core was left on its way.
  bool leave() {
    if (!handle_) return false;
    const bool last = handle_->unlocked().writes.arriving_appends.remove() == 0;
    handle_.reset();
    return last;
  }

 private:
  tenant::CoreHandle handle_;
};

}  // namespace

MemoryGuardStep next_memory_guard_step(MemoryGuardState state, std::string_view core_id,
                                       std::uint64_t rss_mb, std::uint64_t limit_mb,
                                       std::uint64_t now_ms) {
  using tenant::MemoryGuard;
  MemoryGuardStep step{.level = tenant::memory_guard_level(rss_mb, limit_mb)};
  // What an episode that is already open needs in order to last: its threshold less 5 %.
  const MemoryGuard lasting = tenant::memory_guard_level(rss_mb + limit_mb / 20, limit_mb);
  const auto at_least = [](MemoryGuard level, MemoryGuard threshold) {
    return static_cast<int>(level) >= static_cast<int>(threshold);
  };
  const auto holds = [&](const std::optional<log::Episode>& episode, MemoryGuard threshold) {
    return at_least(step.level, threshold) || (episode && at_least(lasting, threshold));
  };
  const bool soft = holds(state.soft, MemoryGuard::kSoft);
  const bool hard = holds(state.hard, MemoryGuard::kHard);
  step.soft = log::next_episode_step(state.soft, soft, now_ms, kMemoryNoticeIntervalMs);
  step.hard = log::next_episode_step(state.hard, hard, now_ms, kMemoryNoticeIntervalMs);
  step.state.soft = step.soft.episode;
  step.state.hard = step.hard.episode;
  step.state.found_none_ms = state.found_none_ms;
  step.state.found_none_for = std::move(state.found_none_for);
  if (step.level == MemoryGuard::kHard) {
    const std::uint64_t last = state.found_none_ms.value_or(0);
    const std::uint64_t quiet = now_ms > last ? now_ms - last : 0;
    step.evict = !state.found_none_ms || step.state.found_none_for != core_id ||
                 quiet >= kWriteEvictionIntervalMs;
  }
  return step;
}

MemoryGuardState after_write_eviction(MemoryGuardState state, std::string_view core_id,
                                      bool evicted, std::uint64_t now_ms) {
  state.found_none_ms = evicted ? std::nullopt : std::optional<std::uint64_t>(now_ms);
  state.found_none_for = evicted ? std::string() : std::string(core_id);
  return state;
}

namespace {

// The guard's state, shared by every append of the process. Below 65 % of the limit with no
// episode open, the usual case, an append takes no lock.
class MemoryGuardLog {
 public:
  MemoryGuardStep step(std::string_view core_id, std::uint64_t rss_mb, std::uint64_t limit_mb) {
    if (!open_.load(std::memory_order_relaxed) &&
        tenant::memory_guard_level(rss_mb + limit_mb / 20, limit_mb) ==
            tenant::MemoryGuard::kNone) {
      return MemoryGuardStep{};
    }
    std::lock_guard lock(mutex_);
    MemoryGuardStep step = next_memory_guard_step(state_, core_id, rss_mb, limit_mb, now_ms());
    state_ = step.state;
    open_.store(state_.soft.has_value() || state_.hard.has_value(), std::memory_order_relaxed);
    return step;
  }

  void evicted(std::string_view core_id, bool evicted) {
    std::lock_guard lock(mutex_);
    state_ = after_write_eviction(state_, core_id, evicted, now_ms());
  }

 private:
  static std::uint64_t now_ms() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(now.count());
  }

  std::mutex mutex_;
  MemoryGuardState state_;
  std::atomic<bool> open_{false};
};

MemoryGuardLog& memory_guard_log() {
  static MemoryGuardLog log;
  return log;
}

void log_memory_step(const MemoryGuardStep& step, std::uint64_t rss, std::uint64_t limit) {
  using N = log::EpisodeNotice;
  switch (step.soft.notice) {
    case N::kBegan:
      logger()->info(
          "[ram-soft] write-path: rss={} MiB > 70% of limit={} MiB — bg-eviction primed (tick "
          "drains)",
          rss, limit);
      break;
    case N::kLasting:
      logger()->info(
          "[ram-soft] write-path: rss={} MiB, still above 70% of limit={} MiB after {} "
          "appends",
          rss, limit, step.soft.count);
      break;
    case N::kEnded:
    case N::kNone:
      break;
  }
  switch (step.hard.notice) {
    case N::kBegan:
      logger()->warn(
          "[ram-hard] write-path: rss={} MiB > 90% of limit={} MiB — emergency LRU eviction "
          "(sync)",
          rss, limit);
      break;
    case N::kLasting:
      logger()->warn(
          "[ram-hard] write-path: rss={} MiB, still above 90% of limit={} MiB after {} "
          "appends",
          rss, limit, step.hard.count);
      break;
    case N::kEnded:
      logger()->info(
          "[ram-hard] write-path: rss={} MiB, back under 90% of limit={} MiB after {} appends", rss,
          limit, step.hard.count);
      break;
    case N::kNone:
      break;
  }
  if (step.soft.notice == N::kEnded) {
    logger()->info(
        "[ram-soft] write-path: rss={} MiB, back under 70% of limit={} MiB after {} appends", rss,
        limit, step.soft.count);
  }
}

}  // namespace

asio::awaitable<void> guard_write_memory(app::AppStateHandle state, std::string core_id) {
  perf::PerfRegistry& perf = perf::registry();
  const std::uint64_t rss = tenant::sampled_working_set_mb();
  perf.rss_mb.store(rss, std::memory_order_relaxed);
  const std::uint64_t limit = runtimecfg::heap_limit_mb();
  const MemoryGuardStep step = memory_guard_log().step(core_id, rss, limit);
  if (step.level == tenant::MemoryGuard::kHard) {
    perf.heap_hard_evictions.fetch_add(1, std::memory_order_relaxed);
  } else if (step.level == tenant::MemoryGuard::kSoft) {
    perf.heap_soft_evictions.fetch_add(1, std::memory_order_relaxed);
  }
  log_memory_step(step, rss, limit);
  if (!step.evict) co_return;
  // The core this request writes to is spared: evicting it would only make the request write
  // through a stale handle and load the core again at once.
  tenant::EvictionContext context;
  context.buffers = state->wal_buffers;
  std::optional<std::string> evicted =
      co_await tenant::evict_lru_core(state->tenants, std::move(context), core_id);
  memory_guard_log().evicted(core_id, evicted.has_value());
  // The next write must measure what the eviction left, or it would act on the figure from
  // before.
  tenant::forget_working_set_sample();
}

asio::awaitable<AppendOutcome> append_message(app::AppStateHandle state, std::string core_id,
                                              NewMessage message,
                                              std::optional<RememberedAnswer> remembered) {
  perf::PerfRegistry& perf = perf::registry();
  Result<tenant::CoreHandle> resolved = co_await tenant::get_or_load_core(state->tenants, core_id);
  if (!resolved) {
    co_return AppendOutcome{.kind = AppendOutcome::Kind::kUnavailable,
                            .error = std::move(resolved.error().text)};
  }
  // Counted from here, so that a writer queueing meanwhile leaves its batch open for this one.
  ArrivingAppend arriving(*resolved);
  // What the message alone determines is worked out before the core's lock, so that the hold
  // other writers and the commit's apply queue behind is only what needs the core.
  MessageHashes hashes;
  PreparedParts prepared;
  if (message.content.size() >= kTokenizeAsideBytes) {
    prepared = co_await prepare_long(message, hashes);
  } else {
    hashes = hash_message(message);
    prepared = prepare_single(message, hashes);
  }
  co_await guard_write_memory(state, core_id);

  const auto wait_start = std::chrono::steady_clock::now();
  Result<tenant::WritableCore> writable =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(*resolved));
  if (!writable) {
    co_return AppendOutcome{.kind = AppendOutcome::Kind::kUnavailable,
                            .error = std::move(writable.error().text)};
  }
  perf.tenant_acquire.record(perf::elapsed_micros(wait_start));
  arriving.follow(writable->handle);

  // The core is released when this returns, before the commit is awaited, so that other writers
  // of the core can queue theirs into the same group commit.
  AppendOutcome outcome{.kind = AppendOutcome::Kind::kQueued, .handle = writable->handle};
  tenant::CoreLock::WriteGuard core = std::move(writable->core);
  if (core->state.find_session(message.session_id) == nullptr) {
    perf.session_not_found.fetch_add(1, std::memory_order_relaxed);
    co_return outcome_of(AppendOutcome::Kind::kSessionNotFound);
  }
  if (core->state.integrity_degraded) co_return outcome_of(AppendOutcome::Kind::kIntegrityDegraded);
  if (core->writes.persist_degraded) {
    { tenant::CoreLock::WriteGuard release = std::move(core); }
    co_await retire_failed_core(state, core_id);
    co_return outcome_of(AppendOutcome::Kind::kDegraded);
  }
  if (remembered) {
    std::optional<json::Value> replay =
        co_await lookup_idempotent_answer(state, core_id, remembered->key);
    if (replay) {
      co_return AppendOutcome{.kind = AppendOutcome::Kind::kReplayed, .replay = std::move(*replay)};
    }
  }
  Repeat repeat = co_await check_repeats(*core, message, hashes, nullptr);
  if (repeat.kind != Repeat::Kind::kNew) {
    co_return AppendOutcome{.kind = AppendOutcome::Kind::kRepeat, .repeat = std::move(repeat)};
  }
  // The core's lock keeps every other writer from queueing before this one; one that arrives
  // after the count is read queues behind it and decides for itself.
  const wal::buffer::Start start =
      arriving.leave() ? wal::buffer::Start::kNow : wal::buffer::Start::kWhenDue;
  LockedCore locked{.handle = outcome.handle, .core = &*core};
  QueuedMessage queued = co_await place_message(
      state, core_id, std::move(locked), std::move(message), std::move(hashes), LineForm::kSingle,
      std::move(remembered), std::move(prepared), start);
  outcome.queued.emplace(std::move(queued));
  co_return outcome;
}

asio::awaitable<Result<EntryOutcome>> await_commit(app::AppStateHandle state, std::string core_id,
                                                   tenant::CoreHandle handle,
                                                   QueuedMessage queued) {
  // The flush that commits the message applies it (and writes its window file line) before it
  // tells this writer, so the outcome is ready when the commit's arrives.
  std::optional<Status> committed = co_await queued.commit.receive();
  if (!committed || !*committed) {
    std::string error =
        co_await fail_commit(std::move(state), std::move(core_id), std::move(handle),
                             std::move(committed), 1, CommitLog::kSingle);
    co_return fail(Error{std::move(error)});
  }
  co_return queued.step->outcome();
}

}  // namespace velk::core_write
