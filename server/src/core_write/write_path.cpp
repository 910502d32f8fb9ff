#include "core_write/write_path.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core_write/auto_checkpoint.hpp"
#include "core_write/repeats.hpp"
#include "envcfg/envcfg.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "perf/registry.hpp"
#include "search/full/index.hpp"
#include "search/text/text.hpp"
#include "search/window/index.hpp"
#include "storage/jsonl.hpp"
#include "tenant/registry.hpp"
#include "tenant/window.hpp"
#include "twig/twig.hpp"

namespace velk::core_write {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

// The line of the single append `placed` in the core's window file.
std::string window_file_line(const PlacedMessage& placed) {
  message::MessageRecord record;
  record.entry_hash = placed.hashes.entry_hash;
  record.session_id = placed.message.session_id;
  record.type = placed.message.type;
  record.timestamp = placed.message.timestamp;
  record.content = placed.message.content;
  record.twig_id = placed.twig_id;
  record.twig_pos = placed.twig_pos;
  record.source_id = placed.message.source_id;
  record.content_hash = placed.hashes.content_hash;
  std::string line = record.to_json();
  line += '\n';
  return line;
}

void log_window_file_failure(const Error& error) {
  logger()->warn("[Velk] messages.jsonl append failed: {}", error.text);
}

// The content hash of the stored message `entry_hash`, recomputed from its twig line: the line at
// its known position when it holds that hash, else the line the scan of the twig files finds.
// Empty when no such line can be read.
asio::awaitable<std::string> stored_content_hash(stdfs::path twigs_dir,
                                                 std::optional<tenant::TwigPosition> at,
                                                 std::string entry_hash) {
  std::optional<message::LoadedMessage> stored;
  if (at) {
    std::optional<json::Value> line =
        co_await twig::read_entry_at(twigs_dir, at->twig_id, at->twig_pos);
    if (line) {
      message::LoadedMessage read = message::LoadedMessage::from_twig_value(*line, false);
      if (read.entry_hash == entry_hash) stored = std::move(read);
    }
  }
  if (!stored) {
    Result<std::optional<twig::ScannedEntry>> found =
        co_await twig::scan_entries(twigs_dir, entry_hash);
    if (found && *found) {
      const std::uint64_t twig_id = (*found)->twig_id;
      const std::uint64_t line_index = (*found)->index;
      Result<std::vector<json::Value>> lines = co_await twig::get_twig_entries(twigs_dir, twig_id);
      if (lines && line_index < lines->size()) {
        message::LoadedMessage read =
            message::LoadedMessage::from_twig_value((*lines)[line_index], false);
        if (read.entry_hash == entry_hash) stored = std::move(read);
      }
    }
  }
  if (!stored) co_return std::string();
  co_return message::canonical_content_hash(stored->session_id, stored->type, stored->content,
                                            stored->timestamp);
}

Repeat duplicate(Repeat::Kind kind, std::string entry_hash, std::uint64_t message_count,
                 std::uint64_t total_on_disk) {
  return Repeat{.kind = kind,
                .entry_hash = std::move(entry_hash),
                .message_count = message_count,
                .total_on_disk = total_on_disk};
}

Repeat conflict(std::string entry_hash, std::string original_content_hash, std::string source_id) {
  return Repeat{.kind = Repeat::Kind::kConflict,
                .entry_hash = std::move(entry_hash),
                .original_content_hash = std::move(original_content_hash),
                .source_id = std::move(source_id)};
}

constexpr Repeat::Kind kBySource = Repeat::Kind::kDuplicateBySource;
constexpr Repeat::Kind kByContent = Repeat::Kind::kDuplicateByContent;

// The stored line of `message` at `twig_id`, `twig_pos`: its TwigLine, the content written from
// where it is.
std::string line_text(const NewMessage& message, const MessageHashes& hashes, std::uint64_t twig_id,
                      std::uint64_t twig_pos, LineForm form) {
  message::TwigLine line;
  line.entry_hash = hashes.entry_hash;
  if (form == LineForm::kSingle) {
    line.pi_anchor = message::PiAnchor::from_entry_hash(hashes.entry_hash);
  }
  line.session_id = message.session_id;
  line.source_id = message.source_id;
  line.timestamp = message.timestamp;
  line.twig_id = twig_id;
  line.twig_pos = twig_pos;
  line.type = message.type;
  return line.to_json(message.content);
}

// A drafted line's place, as TwigLine::to_json writes twig 0 at position 0 before the type.
constexpr std::string_view kTwigIdKey = R"(,"twigId":)";
constexpr std::string_view kTwigPosTail = R"(0,"type":)";
constexpr std::string_view kPlaceMarker = R"(,"twigId":0,"twigPos":0,"type":)";

std::string decimal(std::uint64_t n) {
  std::string out;
  json::write_integer(out, n);
  return out;
}

// The core's write lock as a commit pass holds it.
struct CoreWriteLock final : wal::buffer::CommitStep::OwnerLock {
  explicit CoreWriteLock(tenant::CoreLock::WriteGuard held) : guard(std::move(held)) {}
  tenant::CoreLock::WriteGuard guard;
};

}  // namespace

std::uint64_t wall_clock_ms() {
  const std::int64_t now = timeutil::unix_ms_now();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

ApplyClock ApplyClock::now() {
  return ApplyClock{.rfc3339 = timeutil::now_rfc3339(), .ms = wall_clock_ms()};
}

MessageHashes hash_message(const NewMessage& message) {
  return MessageHashes{.entry_hash = message::entry_hash(message.session_id, message.type,
                                                         message.content, message.timestamp),
                       .content_hash = message::canonical_content_hash(
                           message.session_id, message.type, message.content, message.timestamp)};
}

void PendingWrites::add(const NewMessage& message, const MessageHashes& hashes) {
  // As the core's tables will hold it once applied: every message's content hash, and the
  // source id of one that has it.
  if (message.source_id) {
    source_ids.insert_or_assign(*message.source_id, Source{.entry_hash = hashes.entry_hash,
                                                           .content_hash = hashes.content_hash});
  }
  content_hashes.try_emplace(hashes.content_hash, hashes.entry_hash);
  ++session_messages[message.session_id];
  ++items;
  bytes += message.content.size();
}

void PendingWrites::clear() {
  // Swapped out rather than cleared: a cleared map keeps its buckets.
  std::unordered_map<std::string, Source>().swap(source_ids);
  std::unordered_map<std::string, std::string>().swap(content_hashes);
  std::unordered_map<std::string, std::uint64_t>().swap(session_messages);
  items = 0;
  bytes = 0;
}

std::uint64_t session_message_count(const tenant::Core& core, std::string_view session_id,
                                    const PendingWrites* pending) {
  const SessionInfo* session = core.state.find_session(session_id);
  std::uint64_t count = session != nullptr ? session->message_count : 0;
  if (pending != nullptr) {
    const auto it = pending->session_messages.find(std::string(session_id));
    if (it != pending->session_messages.end()) count += it->second;
  }
  return count;
}

asio::awaitable<Repeat> check_repeats(const tenant::Core& core, const NewMessage& message,
                                      const MessageHashes& hashes, const PendingWrites* pending) {
  const std::uint64_t total = core.state.total_messages_on_disk;
  if (message.source_id) {
    const std::string& source_id = *message.source_id;
    if (std::optional<std::string> known =
            core.messages.source_ids.find(source_id, core.messages.entry_positions)) {
      const std::string stored_entry = std::move(*known);
      std::string original;
      const tenant::WindowMessage* in_window = find_message_by_source_id(core, source_id);
      if (in_window != nullptr && !in_window->content_hash.empty()) {
        original = in_window->content_hash;
      } else {
        const std::optional<tenant::TwigPosition> at =
            core.messages.entry_positions.find(stored_entry);
        original = co_await stored_content_hash(core.paths.twigs, at, stored_entry);
      }
      if (!original.empty() && original == hashes.content_hash) {
        co_return duplicate(kBySource, stored_entry,
                            session_message_count(core, message.session_id, pending), total);
      }
      co_return conflict(stored_entry, std::move(original), source_id);
    }
    if (pending != nullptr) {
      if (const auto queued = pending->source_ids.find(source_id);
          queued != pending->source_ids.end()) {
        if (queued->second.content_hash == hashes.content_hash) {
          co_return duplicate(kBySource, queued->second.entry_hash,
                              session_message_count(core, message.session_id, pending), total);
        }
        co_return conflict(queued->second.entry_hash, queued->second.content_hash, source_id);
      }
    }
    co_return Repeat{};
  }
  if (content_hash_seen(core, hashes.content_hash)) {
    const std::string entry = entry_hash_by_content_hash(*core.messages.window, hashes.content_hash)
                                  .value_or(hashes.entry_hash);
    co_return duplicate(kByContent, entry, session_message_count(core, message.session_id, pending),
                        total);
  }
  if (pending != nullptr) {
    if (const auto queued = pending->content_hashes.find(hashes.content_hash);
        queued != pending->content_hashes.end()) {
      co_return duplicate(kByContent, queued->second,
                          session_message_count(core, message.session_id, pending), total);
    }
  }
  co_return Repeat{};
}

std::string stored_line(const PlacedMessage& placed, LineForm form) {
  return line_text(placed.message, placed.hashes, placed.twig_id, placed.twig_pos, form);
}

LineDraft draft_line(const NewMessage& message, const MessageHashes& hashes, LineForm form) {
  LineDraft draft{.text = line_text(message, hashes, 0, 0, form)};
  // The place's members come last but for the type. Every quote inside a JSON string is escaped,
  // so the marker, with its bare quotes after a comma, only matches the members themselves.
  // One return of the one variable: with a second one g++ 12 moves the draft out and, at -O2,
  // warns of a copy bound it cannot rule out.
  const std::size_t at = draft.text.rfind(kPlaceMarker);
  if (at == std::string::npos) {
    draft = LineDraft{};
  } else {
    draft.twig_id_at = at + kTwigIdKey.size();
    draft.twig_pos_at = at + kPlaceMarker.size() - kTwigPosTail.size();
    // Room for the two numbers at their longest, so that placing them never moves the text.
    draft.text.reserve(draft.text.size() + 2 * std::numeric_limits<std::uint64_t>::digits10 + 2);
  }
  return draft;
}

std::string placed_line(LineDraft draft, std::uint64_t twig_id, std::uint64_t twig_pos) {
  // The later number first, so that the earlier one's offset still holds.
  draft.text.replace(draft.twig_pos_at, 1, decimal(twig_pos));
  draft.text.replace(draft.twig_id_at, 1, decimal(twig_id));
  return std::move(draft.text);
}

PreparedParts prepare_single(const NewMessage& message, const MessageHashes& hashes) {
  return PreparedParts{.tokens = search::text::document_tokens(message.content),
                       .line = draft_line(message, hashes, LineForm::kSingle)};
}

MessageCommit::MessageCommit(app::AppStateHandle state, std::string core_id, LockedCore locked,
                             PlacedMessage placed, LineForm form,
                             std::optional<RememberedAnswer> remembered)
    : state_(std::move(state)),
      core_id_(std::move(core_id)),
      handle_(std::move(locked.handle)),
      core_(locked.core),
      placed_(std::move(placed)),
      form_(form),
      remembered_(std::move(remembered)) {}

asio::awaitable<std::unique_ptr<wal::buffer::CommitStep::OwnerLock>> MessageCommit::lock_owner() {
  tenant::CoreLock::WriteGuard guard = co_await handle_->write();
  co_return std::make_unique<CoreWriteLock>(std::move(guard));
}

asio::awaitable<void> MessageCommit::apply_pass(
    std::span<const std::shared_ptr<wal::buffer::CommitStep>> run,
    std::unique_ptr<OwnerLock> lock) {
  const ApplyClock clock = ApplyClock::now();
  for (const std::shared_ptr<wal::buffer::CommitStep>& step : run) {
    // Every step of this owner is a MessageCommit: only place_message queues steps for a core.
    co_await static_cast<MessageCommit&>(*step).apply(*core_, clock);
  }
  lock.reset();
}

asio::awaitable<void> MessageCommit::apply(tenant::Core& core, const ApplyClock& clock) {
  settle_inflight(core.writes, 1);
  apply_committed(core, placed_, std::exchange(placed_.tokens, std::nullopt), clock);
  outcome_ = EntryOutcome{.entry_hash = std::move(placed_.hashes.entry_hash),
                          .message_count = session_message_count(core, placed_.message.session_id),
                          .twig_id = placed_.twig_id,
                          .twig_pos = placed_.twig_pos};
  if (form_ == LineForm::kBatch) {
    outcome_.total_on_disk = placed_.sequence + 1;
  } else {
    outcome_.total_on_disk = core.state.total_messages_on_disk;
    if (remembered_ && remembered_->answer != nullptr) {
      if (app::AppStateHandle state = state_.lock()) {
        co_await store_idempotent_answer(std::move(state), core_id_, std::move(remembered_->key),
                                         remembered_->answer(outcome_));
      }
    }
    (void)co_await write_auto_checkpoint(core, placed_.message.session_id, placed_.sequence + 1);
  }
  placed_ = PlacedMessage{};
  applied_ = true;
}

asio::awaitable<QueuedMessage> place_message(app::AppStateHandle state, std::string core_id,
                                             LockedCore locked, NewMessage message,
                                             MessageHashes hashes, LineForm form,
                                             std::optional<RememberedAnswer> remembered,
                                             std::optional<PreparedParts> prepared,
                                             wal::buffer::Start start) {
  tenant::Core& core = *locked.core;
  PlacedMessage placed{.message = std::move(message), .hashes = std::move(hashes)};
  placed.sequence = core.state.total_messages_on_disk;
  const twig::Placement where = twig::placement(placed.sequence);
  placed.twig_id = where.twig_id;
  placed.twig_pos = where.twig_pos;
  core.state.merkle_dirty = true;
  ++core.writes.inflight_writes;
  std::string line;
  if (prepared && !prepared->line.text.empty()) {
    line = placed_line(std::move(prepared->line), placed.twig_id, placed.twig_pos);
  } else {
    line = stored_line(placed, form);
  }
  if (prepared) placed.tokens.emplace(std::move(prepared->tokens));
  core.state.total_messages_on_disk = placed.sequence + 1;

  wal::buffer::FlushDir dirs{core.paths.wal, core.paths.twigs};
  // The entry's data is the line itself, which the buffer holds once for both.
  wal::buffer::WalItem item{"message", placed.hashes.entry_hash, std::string()};
  const std::uint64_t twig_id = placed.twig_id;
  // A single append's line in the window file goes with its batch, so that it is there when its
  // writer hears of the commit and costs no trip to the disk of its own.
  std::optional<wal::buffer::FollowUpLine> window_line;
  if (form == LineForm::kSingle) {
    window_line.emplace(
        wal::buffer::FollowUpLine{.file = core.paths.root / storage::jsonl::kFileName,
                                  .text = window_file_line(placed),
                                  .failed = &log_window_file_failure,
                                  .hold = &storage::jsonl::hold_for_append});
  }
  auto step = std::make_shared<MessageCommit>(state, core_id, std::move(locked), std::move(placed),
                                              form, std::move(remembered));
  wal::buffer::CommitReceiver commit = co_await wal::buffer::enqueue(
      state->wal_buffers, std::move(core_id), std::move(dirs), std::move(item), twig_id,
      std::move(line), step, start, wal::buffer::EntryData::kLine, std::move(window_line));
  co_return QueuedMessage{.step = std::move(step), .commit = std::move(commit)};
}

std::uint64_t apply_committed(tenant::Core& core, const PlacedMessage& placed,
                              std::optional<std::vector<std::string>> tokens,
                              const ApplyClock& clock) {
  PlacedMessage copy = placed;
  return apply_committed(core, copy, std::move(tokens), clock);
}

std::uint64_t apply_committed(tenant::Core& core, PlacedMessage& placed,
                              std::optional<std::vector<std::string>> given_tokens,
                              const ApplyClock& clock) {
  NewMessage& message = placed.message;
  // Tokenized once for everything below that counts or indexes the content: a long content costs
  // its tokenization once, not once per structure; a single append's writer did it before it
  // took the core's lock.
  std::vector<std::string> tokens =
      given_tokens ? std::move(*given_tokens) : search::text::document_tokens(message.content);
  search::text::count_tokenizable(core.messages.tokenizable_count, tokens);
  if (SessionInfo* session = core.state.find_session(message.session_id)) {
    ++session->message_count;
    session->last_activity = clock.rfc3339;
  }
  if (core.messages.content_hashes.size() < envcfg::max_window_messages()) {
    core.messages.content_hashes.insert(placed.hashes.content_hash);
  }
  // Committed messages may be applied in another order than their positions, so the window
  // document id follows the window, while the full index, which reads messages back from their
  // twig lines, keys them by their sequence number as a rebuild from the twig files does. A trim
  // raises the window's start by what it cuts from its front, so the id is known before the push
  // and the message's texts can move into the window.
  const std::uint64_t doc_id =
      core.state.index_start_idx + (core.messages.window ? core.messages.window->size() : 0);
  tenant::remember_pair_key(core.messages, message.session_id, message.timestamp, doc_id);
  tenant::push_window_message(
      core,
      tenant::WindowMessage{.session_id = message.session_id,
                            .type = std::move(message.type),
                            .timestamp = std::move(message.timestamp),
                            .content_hash = std::move(placed.hashes.content_hash),
                            .entry_hash = placed.hashes.entry_hash,
                            .content = std::move(message.content),
                            .twig_id = placed.twig_id,
                            .twig_pos = placed.twig_pos},
      !tokens.empty());
  tenant::trim_window(core);
  // After the push, whose entry position lets the source-id table keep the entry hash compactly.
  if (message.source_id)
    index_source_id(core.messages, *message.source_id, placed.hashes.entry_hash);
  // The window index before the full index, which keeps the tokens of a pending document: the
  // two indexes are independent, and so the tokens are handed over instead of copied.
  if (core.indexes.window_index) {
    search::window::add_window_document(search::window::unshare(core.indexes.window_index), tokens,
                                        doc_id);
  } else {
    core.indexes.window_stale = true;
  }
  // Dirty also when no document was queued: every committed message changes the state.
  search::full::index_message_full(core.indexes, std::move(tokens), placed.sequence, placed.twig_id,
                                   placed.twig_pos);
  core.state_dirty = true;
  core.writes.last_activity_ms = clock.ms;
  // The twig's file text is made only for its first message: every other one finds the meta that
  // twig_meta_mut would return.
  const auto known = std::ranges::find(core.state.twigs, placed.twig_id, &TwigMeta::twig_id);
  TwigMeta& meta =
      known != core.state.twigs.end()
          ? *known
          : core.state.twig_meta_mut(placed.twig_id,
                                     twig::file_path(core.paths.twigs, placed.twig_id).string());
  ++meta.count;
  return doc_id;
}

void settle_inflight(tenant::CoreWrites& writes, std::uint64_t count) {
  writes.inflight_writes = writes.inflight_writes > count ? writes.inflight_writes - count : 0;
}

asio::awaitable<std::string> fail_commit(app::AppStateHandle state, std::string core_id,
                                         tenant::CoreHandle handle, std::optional<Status> outcome,
                                         std::uint64_t unsettled, CommitLog log) {
  const std::string error = outcome ? outcome->error().text : std::string("commit channel closed");
  {
    tenant::CoreLock::WriteGuard core = co_await handle->write();
    core->writes.persist_degraded = true;
    core->state.merkle_dirty = true;
    settle_inflight(core->writes, unsettled);
  }
  perf::registry().groupcommit_failures_total.fetch_add(1, std::memory_order_relaxed);
  if (log == CommitLog::kSingle) {
    logger()->error(
        "[Velk] Group-commit flush failed for {}: {} — write NOT durable, manual restart "
        "recommended (persist degraded)",
        core_id, error);
  } else if (outcome) {
    logger()->error(
        "[batch] Group-commit flush failed for {}: {} — write NOT durable, manual restart "
        "recommended (persist degraded)",
        core_id, error);
  } else {
    logger()->error(
        "[batch] Group-commit channel closed for {} — write NOT durable (persist "
        "degraded)",
        core_id);
  }
  co_await retire_failed_core(state, core_id);
  co_return error;
}

asio::awaitable<void> retire_failed_core(app::AppStateHandle state, std::string core_id) {
  auto registry = co_await state->tenants->write();
  // Still closed means nobody has reloaded the core since the failure: the buffer is empty (the
  // failure took what was queued behind it and refuses new writes), so whatever core is
  // registered cannot have anything in flight that a reload would not see.
  std::optional<std::string> failed = co_await wal::buffer::failure(state->wal_buffers, core_id);
  if (!failed) co_return;
  co_await tenant::unregister_core(*registry, core_id);
  (void)co_await wal::buffer::reset_failed(state->wal_buffers, core_id);
}

}  // namespace velk::core_write
