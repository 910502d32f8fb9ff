/*
 * Keeps a core's in-memory window of messages, the lookups beside it and its search index in step.
 * Messages enter through index_loaded_messages or push_window_message, and trim_window cuts the
 * front and advances index_start_idx, so that the message at offset i has document id
 * index_start_idx + i. Before a search, ensure_window_index extends a persisted basis or rebuilds
 * the index. Derived texts, the tokenless count and the place descents are carried along with each
 * append and trim. Nothing here takes the core's lock: the caller holds it, for writing where the
 * core changes.
 */
#include "tenant/window.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "message/hash.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "runtimecfg/bridge.hpp"
#include "runtimecfg/mod.hpp"
#include "search/text/text.hpp"
#include "search/window/engine.hpp"
#include "search/window/index.hpp"
#include "search/window/index_disk.hpp"
#include "tenant/memory.hpp"

namespace velk::tenant {

namespace {

constexpr auto logger = &velk::log::logger<"velk_core::tenant">;

std::uint64_t window_length(const Core& core) {
  return core.messages.window ? core.messages.window->size() : 0;
}

void record_lookups(CoreMessages& messages, const WindowMessage& message) {
  messages.entry_positions.insert(message.entry_hash,
                                  TwigPosition{message.twig_id, message.twig_pos});
  // The prefix key is the first byte only when that is ASCII: "a3f" files under "a", while an
  // empty hash or one starting with a byte of 0x80 or more files under the empty key. A later
  // message replaces an earlier one with the same prefix.
  const bool single_byte =
      !message.entry_hash.empty() && static_cast<unsigned char>(message.entry_hash[0]) < 0x80;
  messages.entry_hash_by_prefix[single_byte ? message.entry_hash.substr(0, 1) : std::string()] =
      message.entry_hash;
}

// Derived text i is taken for message i only when both sequences begin at the same document id and
// have the same length.
bool derived_in_step(const Core& core) {
  return core.messages.window_derived &&
         core.messages.window_derived_start == core.state.index_start_idx &&
         core.messages.window_derived->size() == window_length(core);
}

bool place_below(const WindowMessage& m, const WindowMessage& before) {
  // The twig decides before the position: (2, 9) lies below (3, 0). Equal places are not below
  // each other, so a repeat is no descent.
  return std::pair(m.twig_id, m.twig_pos) < std::pair(before.twig_id, before.twig_pos);
}

// The neighbours (i - 1, i) of `window` for i in [from, to) whose place descends.
std::uint64_t place_descents(const Window& window, std::size_t from, std::size_t to) {
  std::uint64_t n = 0;
  // A pair is counted at its right-hand message, so index 0 has none. Positions 1, 5, 3, 4 within
  // one twig give one descent, at 3.
  for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, window.size()); ++i) {
    if (place_below(window[i], window[i - 1])) ++n;
  }
  return n;
}

// Copies on write: window_derived_texts hands out this same vector, and a use count above 1 means
// a snapshot may still be reading it.
DerivedTexts& unshare_derived(CoreMessages& messages) {
  if (!messages.window_derived) {
    messages.window_derived = std::make_shared<DerivedTexts>();
  } else if (messages.window_derived.use_count() > 1) {
    messages.window_derived = std::make_shared<DerivedTexts>(*messages.window_derived);
  }
  return *messages.window_derived;
}

// The views point into the window's messages, so they hold only until the window is changed or
// released.
std::vector<std::string_view> window_contents(const Window& window) {
  std::vector<std::string_view> contents;
  contents.reserve(window.size());
  for (const WindowMessage& message : window) contents.push_back(message.content);
  return contents;
}

void install(search::full::CoreIndexes& indexes, search::window::WindowIndex built) {
  search::window::ensure_trigram_index(built);
  // A new shared object replaces the handle, so whoever holds the previous one keeps the index it
  // had.
  indexes.window_index = std::make_shared<search::window::WindowIndex>(std::move(built));
  indexes.window_stale = false;
}

// Reuses the basis; false when it does not fit after all (the caller then rebuilds in full).
bool rebuild_from_basis(Core& core, search::window::PersistedIndex basis) {
  const std::uint64_t start = core.state.index_start_idx;
  const std::uint64_t n = window_length(core);
  const std::vector<std::string_view> contents = window_contents(*core.messages.window);
  std::optional<search::window::WindowIndex> extended =
      search::window::extend_persisted_index(std::move(basis), start, contents);
  if (!extended) return false;
  // Only documents of the current window count, whatever else the file listed.
  const auto first = extended->doc_lengths.lower_bound(start);
  // With start 100 and 50 messages, ids 100 to 149 are counted; a document with id 90 does not add
  // to total_docs.
  const auto last = extended->doc_lengths.lower_bound(start + n);
  extended->total_docs = static_cast<std::uint64_t>(std::distance(first, last));
  install(core.indexes, std::move(*extended));
  return true;
}

void rebuild_in_full(Core& core) {
  perf::PerfRegistry& perf = perf::registry();
  perf.index_build_rss_before_mb.store(process_working_set_mb(), std::memory_order_relaxed);

  const std::uint64_t start = core.state.index_start_idx;
  const std::vector<std::string_view> contents = window_contents(*core.messages.window);
  search::window::WindowIndex built = search::window::build_window_index(contents, start);
  // The rebuild has just tokenized every window message, so the tokenless count is exact again.
  core.messages.window_tokenless_count = static_cast<std::uint64_t>(
      std::count_if(built.doc_lengths.begin(), built.doc_lengths.end(),
                    [](const auto& entry) { return entry.second == 0; }));
  // The tokenless count reads `built`, so it comes before this move, and schedule_window_persist
  // needs the index already installed.
  install(core.indexes, std::move(built));

  perf::record_index_build_growth(perf, process_working_set_mb());
  schedule_window_persist(core);
}

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 reads as 0 instead of wrapping to a huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::optional<access::EntrySession> window_entry_session(const Window& window,
                                                         std::string_view entry_hash) {
  // Walks from the front, so the earliest message in the window answers when a hash occurs twice.
  // No match only means that the window lacks the entry.
  for (const WindowMessage& message : window) {
    if (message.entry_hash == entry_hash) {
      return access::EntrySession{.found = access::EntrySession::Found::kSession,
                                  .session_id = message.session_id};
    }
  }
  return std::nullopt;
}

std::uint64_t window_trim_batch() {
  return envcfg::apply(kWindowTrimBatch, envcfg::lookup(kWindowTrimBatch.variable));
}

void index_loaded_messages(CoreMessages& messages, std::vector<WindowMessage> loaded) {
  // Counted over the whole window, so that a window a load or an import replaced starts right.
  const auto count_descents = [&messages] {
    messages.window_place_descents =
        messages.window ? place_descents(*messages.window, 0, messages.window->size()) : 0;
  };
  if (loaded.empty()) {
    count_descents();
    return;
  }
  messages.entry_positions.reserve(messages.entry_positions.size() + loaded.size());
  // Has to run before the insertion below moves the messages' texts away.
  for (const WindowMessage& message : loaded) record_lookups(messages, message);
  // The derived texts are not extended here: texts that matched the shorter window are now out of
  // step, until refresh_window_derived_texts rebuilds them.
  Window& window = unshare_window(messages);
  window.insert(window.end(), std::make_move_iterator(loaded.begin()),
                std::make_move_iterator(loaded.end()));
  count_descents();
}

void push_window_message(Core& core, WindowMessage message) {
  // Found in its own statement because, as an argument beside std::move(message), it could be
  // evaluated after the text had been moved out.
  const bool yields_tokens = search::text::yields_tokens(message.content);
  push_window_message(core, std::move(message), yields_tokens);
}

void push_window_message(Core& core, WindowMessage message, bool yields_tokens) {
  record_lookups(core.messages, message);
  // Tested before the window grows, since the extra message would itself break the match. Texts
  // already out of step are left alone, as one more entry would not repair them.
  const bool in_step = derived_in_step(core);
  if (!yields_tokens) ++core.messages.window_tokenless_count;
  if (in_step)
    unshare_derived(core.messages).push_back(search::window::derive_text(message.content));
  Window& window = unshare_window(core.messages);
  // An append creates one new neighbour pair, so one comparison keeps the count exact. It has to
  // run while back() is still the previous message and `message` has not been moved.
  if (!window.empty() && place_below(message, window.back())) ++core.messages.window_place_descents;
  window.push_back(std::move(message));
}

// Because descents are counted and not just flagged, trim_window can subtract the ones it drops,
// and a window can become ascending again.
bool window_places_ascend(const CoreMessages& messages) noexcept {
  return messages.window_place_descents == 0;
}

// Two tables mirror each other: pair_keys finds a value by key, and pair_key_order sorts the same
// pairs by value to pick the next eviction. With a limit of 2 and a|b=5, c|d=7 stored, adding
// e|f=9 evicts a|b. A change to one table has to reach the other.
void remember_pair_key(CoreMessages& messages, std::string_view first, std::string_view second,
                       std::uint64_t value) {
  std::map<std::string, std::uint64_t>& keys = messages.pair_keys;
  std::set<std::pair<std::uint64_t, std::string>>& order = messages.pair_key_order;
  // Every append passes here under the core's lock: the key is built in a buffer kept from call
  // to call, and a full table hands its evicted entry's nodes (and their texts' room) to the new
  // key, so the steady state allocates nothing.
  thread_local std::string key;
  key.assign(first).append("|").append(second);
  auto at = keys.lower_bound(key);
  if (at != keys.end() && at->first == key) {
    // The value is part of the set's sort key, so the pair is removed and added again. The removal
    // needs the old value and so precedes the assignment.
    order.erase({at->second, key});
    at->second = value;
    order.emplace(value, key);
    return;
  }
  if (keys.size() >= envcfg::max_window_messages() && !order.empty()) {
    // (value, key) order: the first element is the smallest value, first in key order among equals.
    auto order_node = order.extract(order.begin());
    const auto victim = keys.find(order_node.value().second);
    // If the map lacks the key, the extracted order entry is dropped and the plain insertion at
    // the end takes over.
    if (victim != keys.end()) {
      // The hint may be the victim itself, as when a|x is added and b|x is evicted. It has to step
      // on before the extraction, after which it would no longer be a position in the map.
      if (victim == at) ++at;
      auto key_node = keys.extract(victim);
      key_node.key() = key;
      key_node.mapped() = value;
      keys.insert(at, std::move(key_node));
      order_node.value().first = value;
      order_node.value().second = key;
      order.insert(order.end(), std::move(order_node));
      return;
    }
  }
  // Values mostly grow, so the new entry mostly goes last in (value, key) order.
  order.emplace_hint(order.end(), value, key);
  keys.emplace_hint(at, key, value);
}

void trim_window(Core& core) {
  const std::uint64_t max = envcfg::max_window_messages();
  const std::uint64_t length = window_length(core);
  if (length <= max) return;
  // With a limit of 1000 and 1003 messages the excess is 3: the first three go, and a start of 40
  // becomes 43.
  const std::uint64_t excess = length - max;
  // Read before the trim, because the window's length and the start, which the test compares, both
  // change below.
  const bool derived_was_in_step = derived_in_step(core);

  Window& window = unshare_window(core.messages);
  const auto cut = window.begin() + static_cast<std::ptrdiff_t>(excess);
  const auto tokenless =
      static_cast<std::uint64_t>(std::count_if(window.begin(), cut, [](const WindowMessage& m) {
        return !search::text::yields_tokens(m.content);
      }));
  // The neighbours up to the new first message go with the dropped ones.
  const std::uint64_t descents = place_descents(window, 1, excess + 1);
  window.erase(window.begin(), cut);
  // The std::min in these two lines keeps the unsigned counts from wrapping below zero.
  core.messages.window_place_descents -= std::min(descents, core.messages.window_place_descents);
  core.messages.window_tokenless_count -= std::min(tokenless, core.messages.window_tokenless_count);
  core.state.index_start_idx += excess;
  if (derived_was_in_step) {
    DerivedTexts& derived = unshare_derived(core.messages);
    derived.erase(derived.begin(), derived.begin() + static_cast<std::ptrdiff_t>(excess));
    // Moves by the same amount as index_start_idx, so the texts stay in step after the trim.
    core.messages.window_derived_start += excess;
  }

  if (core.indexes.window_index) {
    // The documents before the window are counted, not estimated from the document count: the
    // write path adds no document for a tokenless message, so the count may lag the window.
    const std::uint64_t start = core.state.index_start_idx;
    const search::window::DocLengths& lengths = core.indexes.window_index->doc_lengths;
    // Until a full batch has gathered, dropped messages keep their documents, so the index may
    // hold ids below index_start_idx.
    const std::uint64_t batch = window_trim_batch();
    // Document ids are distinct, so a span of ids before the window shorter than the batch holds
    // fewer documents than the batch: only a span that long is worth walking to count them.
    const bool may_be_due = !lengths.empty() && lengths.begin()->first < start &&
                            start - lengths.begin()->first >= batch;
    // With start 500, a batch of 64 and a first id of 430, the span is 70 and the count runs. If
    // just 60 ids lie below 500, nothing is removed yet.
    const auto end = may_be_due ? lengths.lower_bound(start) : lengths.begin();
    const auto surplus = static_cast<std::uint64_t>(std::distance(lengths.begin(), end));
    if (may_be_due && surplus >= batch) {
      // The ids are gathered first because the removal changes the index that this loop walks.
      std::vector<search::window::DocId> gone;
      gone.reserve(surplus);
      for (auto it = lengths.begin(); it != end; ++it) gone.push_back(it->first);
      search::window::remove_window_documents(search::window::unshare(core.indexes.window_index),
                                              gone);
    }
  }
  // The new start has to reach "state.json"; the full index did not change, so the trim leaves
  // "full-index.json" alone.
  core.state_dirty = true;
}

// Shares the texts without copying them. Null means they are out of step, and the caller has to do
// without them or refresh first.
DerivedTextsSnapshot window_derived_texts(const Core& core) {
  if (!derived_in_step(core)) return nullptr;
  return core.messages.window_derived;
}

void refresh_window_derived_texts(Core& core) {
  if (derived_in_step(core)) return;
  // Builds a new vector, so snapshots already handed out stay as they were. Without a window it
  // installs an empty one, which then counts as in step.
  auto derived = std::make_shared<DerivedTexts>();
  if (core.messages.window) {
    for (const WindowMessage& message : *core.messages.window) {
      derived->push_back(search::window::derive_text(message.content));
    }
  }
  core.messages.window_derived = std::move(derived);
  core.messages.window_derived_start = core.state.index_start_idx;
}

bool window_index_usable(const Core& core) {
  const search::window::WindowIndexHandle& idx = core.indexes.window_index;
  if (!idx || idx->inverted.empty() || core.indexes.window_stale) return false;
  const std::uint64_t n = window_length(core);
  // Tokenless messages may have no document: 100 messages with 4 tokenless ones need at least 96
  // documents. The std::min stops the subtraction at zero when the count exceeds the window.
  return idx->total_docs >= n - std::min(core.messages.window_tokenless_count, n);
}

// A physical total of 1200 and a window of 200 call for start 1000. A basis starting at 900 with
// last id 1150 is then incremental. One starting at 1001 is stale, and so is a last id of 1200,
// since the window ends at 1199.
BasisVerdict judge_window_basis(std::uint64_t start, std::uint64_t physical_total,
                                std::uint64_t window_len, std::uint64_t basis_start,
                                std::int64_t basis_last_indexed) {
  const std::uint64_t expected_start =
      physical_total > window_len ? physical_total - window_len : 0;
  if (start != expected_start) return BasisVerdict::kRace;
  if (basis_start > start || basis_last_indexed < 0 ||
      static_cast<std::uint64_t>(basis_last_indexed) >= start + window_len) {
    return BasisVerdict::kStale;
  }
  return BasisVerdict::kIncremental;
}

void ensure_window_index(Core& core) {
  const std::uint64_t n = window_length(core);
  if (n == 0) return;
  if (window_index_usable(core)) {
    refresh_window_derived_texts(core);
    return;
  }
  const std::uint64_t start = core.state.index_start_idx;
  // Taken out whatever the verdict, so a basis is tried at most once. The reset is needed because
  // an optional that was moved from still counts as holding a value.
  std::optional<search::window::PersistedIndex> basis = std::move(core.indexes.window_index_basis);
  core.indexes.window_index_basis.reset();

  bool rebuilt = false;
  if (basis && envcfg::index_persist_enabled()) {
    switch (judge_window_basis(start, core.load.physical_total, n, basis->index_start_idx,
                               basis->last_indexed_doc_id)) {
      case BasisVerdict::kRace:
        logger()->warn(
            "[tenant] R355-GA4 basis race for {}: start_idx({}) != "
            "physical_total({})-lookup_len({}) "
            "— cached index rejected, scratch rebuild (twig truth wins)",
            core.id, start, core.load.physical_total, n);
        break;
      case BasisVerdict::kStale:
        logger()->info(
            "[tenant] window index.json stale for {} (lastIdx={} lookupLen={} persistStart={} "
            "curStart={}) — rebuild",
            core.id, basis->last_indexed_doc_id, n, basis->index_start_idx, start);
        break;
      case BasisVerdict::kIncremental:
        // The extension can still refuse the basis; `rebuilt` then stays false and the full
        // rebuild follows.
        rebuilt = rebuild_from_basis(core, std::move(*basis));
        break;
    }
  }
  if (!rebuilt) rebuild_in_full(core);
  refresh_window_derived_texts(core);
}

// An interval of 0 makes every call due. With last 5000 and interval 1000, 5900 is too early and
// 6000 is due. A clock that went backwards counts as no time elapsed.
bool window_persist_due(std::uint64_t now_ms, std::uint64_t last_ms,
                        std::uint64_t interval_ms) noexcept {
  if (interval_ms == 0) return true;
  const std::uint64_t elapsed = now_ms > last_ms ? now_ms - last_ms : 0;
  return elapsed >= interval_ms;
}

bool schedule_window_persist(Core& core, std::uint64_t now_ms,
                             boost::asio::any_io_executor executor) {
  if (!core.indexes.window_index || core.indexes.window_index->inverted.empty()) return false;
  const std::uint64_t interval = runtimecfg::bridge::get(runtimecfg::kWindowPersistIntervalMs);
  if (!window_persist_due(now_ms, core.indexes.last_window_persist_ms, interval)) return false;
  // The task is handed the shared index itself, so later changes have to go through unshare first,
  // as in trim_window.
  search::window::spawn_window_persist(std::move(executor), core.paths.root, core.id,
                                       core.indexes.window_index, core.state.index_start_idx,
                                       window_length(core), core.state.index_window_days,
                                       core.dir_guard);
  // The interval runs from the spawn, not from the end of the write; the early returns above leave
  // it untouched.
  core.indexes.last_window_persist_ms = now_ms;
  return true;
}

void schedule_window_persist(Core& core) {
  rt::Runtime* runtime = rt::Runtime::current();
  // Without a current runtime there is no executor to spawn on, so the persist is skipped.
  if (runtime == nullptr) return;
  (void)schedule_window_persist(core, wall_clock_ms(), runtime->executor());
}

namespace {

WindowMessage window_message_marked(message::LoadedMessage&& record, bool deleted,
                                    bool restricted) {
  WindowMessage message;
  // Hashed while the record still owns its texts, which the moves below take away.
  message.content_hash = message::canonical_content_hash(record.session_id, record.type,
                                                         record.content, record.timestamp);
  message.deleted = record.deleted || deleted;
  message.restricted = restricted;
  // A record without a place gets (0, 0), which counts as a descent when it follows a message with
  // a higher place.
  message.twig_id = record.twig_id.value_or(0);
  message.twig_pos = record.twig_pos.value_or(0);
  message.session_id = std::move(record.session_id);
  message.type = std::move(record.type);
  message.timestamp = std::move(record.timestamp);
  message.entry_hash = std::move(record.entry_hash);
  message.content = std::move(record.content);
  return message;
}

}  // namespace

WindowMessage window_message_from(message::LoadedMessage&& record,
                                  const std::unordered_set<std::string_view>& deleted,
                                  const std::unordered_set<std::string_view>& restricted) {
  // Both lookups need the entry hash, so they finish before the record is moved on. The sets hold
  // views, whose texts have to outlive this call.
  const bool is_deleted = deleted.contains(record.entry_hash);
  const bool is_restricted = restricted.contains(record.entry_hash);
  return window_message_marked(std::move(record), is_deleted, is_restricted);
}

WindowMessage window_message_from(message::LoadedMessage&& record, const HiddenEntries& hidden) {
  const bool is_deleted = hidden.deleted().contains(record.entry_hash);
  const bool is_restricted = hidden.restricted().contains(record.entry_hash);
  return window_message_marked(std::move(record), is_deleted, is_restricted);
}

}  // namespace velk::tenant
