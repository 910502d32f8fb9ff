#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "core_write/locked_core.hpp"
#include "message/record.hpp"
#include "tenant/core.hpp"
#include "wal/buffer.hpp"

// The road every message takes into a core, shared by the single append (POST /message) and the
// batch items (POST /message/batch):
//
//   (a single append's writer, before it takes the lock: hash_message and prepare_single, what
//                   the message alone determines)
//   check_repeats   under the core's write lock: is it a duplicate or a turn-id conflict?
//   place_message   under the same hold: next sequence number, twig position, the stored line
//                   queued in the core's group-commit buffer; the core's tables stay untouched
//   (release the core's lock, wait for the commit)
//   apply_committed by the flush that committed the message, before its writer hears of it, for
//                   the flush's whole batch in one hold of the core's write lock: window, lookup
//                   tables, indexes, session and twig counts, the writer's answer
//
// So nothing that is not on disk is ever answered as stored or as a duplicate. A failed commit
// leaves the core with a sequence number that has no line; such a core never writes again: the
// writer marks it degraded and retire_failed_core has it reloaded from disk.
//
// Below HTTP: every function returns a plain outcome, which the handlers turn into answers. The
// log lines keep the target velk_core::http::handlers, which they have always had.
namespace velk::core_write {

// Unix milliseconds now; 0 for a clock before the epoch.
[[nodiscard]] std::uint64_t wall_clock_ms();

// One message as it will be stored.
struct NewMessage {
  std::string session_id = {};
  std::string type = {};
  std::string content = {};
  std::string timestamp = {};
  std::optional<std::string> source_id = {};
};

// Its two hashes (message::entry_hash, message::canonical_content_hash).
struct MessageHashes {
  std::string entry_hash;
  std::string content_hash;
};

// Both read the message's own fields only, never the core's state or the message's place in it,
// so a writer computes them before it takes the core's lock.
[[nodiscard]] MessageHashes hash_message(const NewMessage& message);

// What earlier items of one batch queued and have not applied yet, so that a later item of the
// same batch is recognised as their repeat.
struct PendingWrites {
  struct Source {
    std::string entry_hash;
    std::string content_hash;
  };
  std::unordered_map<std::string, Source> source_ids;
  std::unordered_map<std::string, std::string> content_hashes;  // content hash -> first entry hash
  std::unordered_map<std::string, std::uint64_t> session_messages;  // session id -> queued count
  // What was added since the last clear: items, and their content bytes.
  std::size_t items = 0;
  std::size_t bytes = 0;

  void add(const NewMessage& message, const MessageHashes& hashes);
  // Forgets every write, once they are all applied and so in the core's tables.
  void clear();
};

// The outcome of the repeat rules for one message.
struct Repeat {
  enum class Kind {
    kNew,
    kDuplicateBySource,   // the same source id with the same content
    kDuplicateByContent,  // no source id, content already seen
    kConflict,            // the same source id with other content
  };
  Kind kind = Kind::kNew;
  // The stored (or queued) message the new one repeats; none for kNew.
  std::string entry_hash = {};
  // kConflict: the content hash of that message (empty when its line could not be read), and the
  // source id both carry.
  std::string original_content_hash = {};
  std::string source_id = {};
  // Duplicates: the session's messageCount (queued items included) and _totalMessagesOnDisk.
  std::uint64_t message_count = 0;
  std::uint64_t total_on_disk = 0;
};

// The session's messageCount, plus what `pending` queued for it; 0 for an unknown session.
[[nodiscard]] std::uint64_t session_message_count(const tenant::Core& core,
                                                  std::string_view session_id,
                                                  const PendingWrites* pending = nullptr);

// The source-id rule (when the message has a source id the core or `pending` knows) and else, for
// a message without a source id, the content rule. A known source id whose message has left the
// window is compared with its stored twig line (read at its known position, else found by
// scanning the twig files), so that an identical resend stays a duplicate; a line that cannot be
// read gives the conflict with an empty originalContentHash. The caller holds the core's write
// lock across the call; the twig read runs on the blocking pool.
boost::asio::awaitable<Repeat> check_repeats(const tenant::Core& core, const NewMessage& message,
                                             const MessageHashes& hashes,
                                             const PendingWrites* pending);

// How the stored line looks: the single append's line carries a piAnchor, a batch item's not.
enum class LineForm { kSingle, kBatch };

// A message with its place in the core.
struct PlacedMessage {
  NewMessage message = {};
  MessageHashes hashes = {};
  // The content's search::text::document_tokens, when the writer took them before the core's
  // lock (a single append): the apply then only hands them to the indexes. A batch item carries
  // none, since its batch holds the core across its items anyway and a chunk's tokens would be
  // several times its content in memory; the apply tokenizes it.
  std::optional<std::vector<std::string>> tokens = {};
  std::uint64_t sequence = 0;
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
};

// What a committed message came to, as of its apply: the session's messageCount, and
// totalMessagesOnDisk (the core's for a single append, the message's sequence + 1 for a batch
// item).
struct EntryOutcome {
  std::string entry_hash = {};
  std::uint64_t message_count = 0;
  std::uint64_t total_on_disk = 0;
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
};

// A single append's idempotency key, with the answer the caller makes of the outcome: stored in
// the core's idempotency cache by the apply, before the writer is told, so that a resend of the
// key is replayed from the moment the message is acknowledged.
struct RememberedAnswer {
  app::IdempotencyKey key;
  json::Value (*answer)(const EntryOutcome&) = nullptr;
};

// The wall clock as the apply's bookkeeping records it (a session's lastActivity, the core's
// last_activity_ms), read once for a whole apply pass: its items are applied under one hold of
// the core, so no reader can tell their readings apart. Never a message's own timestamp.
struct ApplyClock {
  std::string rfc3339;   // timeutil::now_rfc3339
  std::uint64_t ms = 0;  // wall_clock_ms
  [[nodiscard]] static ApplyClock now();
};

// A placed message's commit step: what the flush that commits it applies to the core it was
// placed through, and the outcome it leaves for the writer. Steps of one core are applied in one
// pass under its write lock (taken by the pass unless the flush's caller holds it), in queue order.
// A single append's "messages.jsonl" line is not the step's: it is written with the batch, before
// the step is applied (place_message).
class MessageCommit final : public wal::buffer::CommitStep {
 public:
  MessageCommit(app::AppStateHandle state, std::string core_id, LockedCore locked,
                PlacedMessage placed, LineForm form, std::optional<RememberedAnswer> remembered);

  [[nodiscard]] const void* owner() const noexcept override { return core_; }
  boost::asio::awaitable<std::unique_ptr<OwnerLock>> lock_owner() override;
  boost::asio::awaitable<void> apply_pass(
      std::span<const std::shared_ptr<wal::buffer::CommitStep>> run,
      std::unique_ptr<OwnerLock> lock) override;

  // Whether the step was applied; read by the writer after its commit's outcome arrived.
  [[nodiscard]] bool applied() const noexcept { return applied_; }
  // The outcome as of the apply; empty until applied.
  [[nodiscard]] const EntryOutcome& outcome() const noexcept { return outcome_; }

 private:
  boost::asio::awaitable<void> apply(tenant::Core& core, const ApplyClock& clock);

  // Weak: the state holds the buffers, which hold this step until it is flushed.
  std::weak_ptr<app::AppState> state_;
  std::string core_id_;
  tenant::CoreHandle handle_;
  // The record `handle_` owns, also when it has been taken out of the registry meanwhile: the
  // line is on disk, so a fresh load already holds it, and applying it to the stale record keeps
  // that record's bookkeeping right without touching the fresh one.
  tenant::Core* core_;
  PlacedMessage placed_;
  LineForm form_;
  std::optional<RememberedAnswer> remembered_;
  EntryOutcome outcome_;
  bool applied_ = false;
};

struct QueuedMessage {
  std::shared_ptr<MessageCommit> step;
  // Success once the WAL entry and the twig line are on disk and the step is applied; an error
  // text or closed otherwise.
  wal::buffer::CommitReceiver commit;
};

// The stored line (the WAL entry's data and the twig line): the TwigLine of `placed`, with the
// piAnchor of its entry hash for kSingle. Compact JSON, keys in byte order.
[[nodiscard]] std::string stored_line(const PlacedMessage& placed, LineForm form);

// A stored line written before the message has its place: stored_line with twig 0 at position 0,
// and where those two numbers are in `text`, so that only they are left for the core's lock.
struct LineDraft {
  std::string text;
  std::size_t twig_id_at = 0;
  std::size_t twig_pos_at = 0;
};
[[nodiscard]] LineDraft draft_line(const NewMessage& message, const MessageHashes& hashes,
                                   LineForm form);
// stored_line of the drafted message placed at `twig_id`, `twig_pos`.
[[nodiscard]] std::string placed_line(LineDraft draft, std::uint64_t twig_id,
                                      std::uint64_t twig_pos);

// What a single append's writer works out from the message alone, before it takes the core's
// lock; place_message then only fills in the place. Held per request in flight, and handed on
// with the message (the tokens until its apply).
struct PreparedParts {
  std::vector<std::string> tokens;  // search::text::document_tokens of the content
  LineDraft line;                   // draft_line with the single line form
};
[[nodiscard]] PreparedParts prepare_single(const NewMessage& message, const MessageHashes& hashes);

// Gives the message the core's next sequence number n (twig n / 2048, position n % 2048), sets
// _merkleDirty, raises inflight_writes and _totalMessagesOnDisk, and queues the "message" WAL
// entry and the twig line with wal::buffer::enqueue, with its MessageCommit (which lowers
// inflight_writes when applied; `remembered` stores the single append's answer) and, for kSingle,
// its "messages.jsonl" line as the batch's follow-up (a failure there logged as "[Velk]
// messages.jsonl append failed: {error}", the commit unchanged). The caller
// holds the write lock of `locked` across the call and must release it before awaiting the
// receiver; after a failed commit it lowers inflight_writes
// itself (fail_commit). Locks: wal_buffers.
// `prepared`, when given, is prepare_single of the message (its form must be kSingle): its line is
// placed rather than written, and its tokens go with the message to the apply. `start` goes to
// enqueue.
boost::asio::awaitable<QueuedMessage> place_message(
    app::AppStateHandle state, std::string core_id, LockedCore locked, NewMessage message,
    MessageHashes hashes, LineForm form, std::optional<RememberedAnswer> remembered = std::nullopt,
    std::optional<PreparedParts> prepared = std::nullopt,
    wal::buffer::Start start = wal::buffer::Start::kWhenDue);

// The in-memory updates of a committed message, under the core's write lock: token count, the
// session's messageCount and lastActivity (`clock`), the content-hash set (while below
// envcfg::max_window_messages), the window and its trim, the pair key, the source id, the full
// index (document id = the sequence number), the window index (or window_stale), state_dirty,
// last_activity_ms (`clock`) and the twig's TwigMeta count. Returns the window document id.
// `tokens`, when given, are the content's document_tokens (PlacedMessage::tokens), else the
// content is tokenized here. The message's type, timestamp and content and its content hash are
// moved into the window; its session id, source id, entry hash and place stay in `placed`.
std::uint64_t apply_committed(tenant::Core& core, PlacedMessage& placed,
                              std::optional<std::vector<std::string>> tokens = std::nullopt,
                              const ApplyClock& clock = ApplyClock::now());
// The same for a copy of `placed`.
std::uint64_t apply_committed(tenant::Core& core, const PlacedMessage& placed,
                              std::optional<std::vector<std::string>> tokens = std::nullopt,
                              const ApplyClock& clock = ApplyClock::now());

// Lowers inflight_writes by `count`, never below 0.
void settle_inflight(tenant::CoreWrites& writes, std::uint64_t count);

// Which writer's log lines a failed commit gets.
enum class CommitLog { kSingle, kBatch };

// A failed (or abandoned: `outcome` nullopt) group commit of `core_id`, for its writer: marks
// `handle`'s core persist_degraded and merkle-dirty and lowers its inflight_writes by `unsettled`
// under its write lock, counts the failure, logs it (kSingle: "[Velk] Group-commit flush failed
// for {core}: {error} — ..."; kBatch: "[batch] Group-commit flush failed ..." or, when abandoned,
// "[batch] Group-commit channel closed for {core} — ..."), has the core retired
// (retire_failed_core) and returns the error text ("commit channel closed" for an abandoned
// commit). Call with no core lock held.
boost::asio::awaitable<std::string> fail_commit(app::AppStateHandle state, std::string core_id,
                                                tenant::CoreHandle handle,
                                                std::optional<Status> outcome,
                                                std::uint64_t unsettled, CommitLog log);

// After a failed group commit of `core_id`: while its buffer is still failed closed, takes the
// registered core out of the registry (marked evicted, so holders of its handle resolve the id
// again and the next request loads it from disk) and then reopens the buffer. A buffer that
// someone else has reopened meanwhile is left alone. Call with no core lock held. Locks:
// registry (write), then wal_buffers; the core (write) inside unregister_core; wal_buffers.
boost::asio::awaitable<void> retire_failed_core(app::AppStateHandle state, std::string core_id);

// What a writer that reaches a core already marked persist_degraded is refused with.
inline constexpr std::string_view kDegradedCoreError =
    "write refused: a group commit of this core failed; it is reloaded from disk before it "
    "accepts writes again";

}  // namespace velk::core_write
