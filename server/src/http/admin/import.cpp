/*
 * Replaces the contents of one core with an imported JSON document and answers with counts and
 * per-item error texts. handle_import drives the work: it flushes queued writes, rewrites the twig
 * files through write_items, applies the document's state, drops the indexes, then rebuilds the
 * window by reading the twig files back. After that it persists the state, clears the WAL segments
 * and appends an audit entry. The helpers share the core and its state, so the order matters: the
 * window rebuild reads the deleted and restricted lists set before it, and the segments are
 * cleared once the new state is on disk.
 */
#include "http/admin/import.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "envcfg/envcfg.hpp"
#include "fs/fs.hpp"
#include "http/handler_frame/frame.hpp"
#include "http/message/response.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "message_load/load.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "search/dir_guard.hpp"
#include "search/full_index.hpp"
#include "search/index.hpp"
#include "state/import.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"
#include "tenant/window.hpp"
#include "twig/twig.hpp"
#include "wal/buffer.hpp"
#include "wal/wal.hpp"

namespace velk::http::admin {
namespace {

namespace stdfs = std::filesystem;

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

using handlers::Response;

// Messages per twig file. Numbering runs from 0, so sequence 2047 is the last position of twig 0
// and sequence 2048 is position 0 of twig 1.
constexpr std::uint64_t kTwigCapacity = 2048;
// The index files of a core's root; an import's messages replace whatever they were built from.
constexpr std::string_view kIndexFiles[] = {"index.json", "full-index.json",
                                            "full-index-log.jsonl"};

// A clock before the epoch gives 0, since casting a negative value to unsigned would give a huge
// time.
std::uint64_t now_ms() {
  const std::int64_t ms = timeutil::unix_ms_now();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Null means that the key is absent or that `object` is not an object. A key holding a JSON null
// still gives a pointer, so callers check the type themselves. The pointer refers into `object`
// and is valid only while that lives unchanged.
const json::Value* member(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Accepts both integer forms of the JSON library, signed and unsigned, as long as the value is not
// negative. A float such as 3.0, a numeric string or a negative number gives nullopt.
std::optional<std::uint64_t> unsigned_integer(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::string text_or(const json::Value& item, std::string_view name, std::string fallback) {
  const json::Value* value = member(item, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

// The first of the two keys that is present decides, even when its value has the wrong type.
const json::Value* first_present(const json::Value& object, std::string_view a,
                                 std::string_view b) {
  const json::Value* value = member(object, a);
  return value != nullptr ? value : member(object, b);
}

// Elements that are not strings are dropped. An empty array gives an empty list, which clears the
// caller's list, while an absent or non-array value gives nullopt and leaves that list as it was.
std::optional<std::vector<std::string>> text_elements(const json::Value* list) {
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const json::Value& element : *list) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

// The items of one twig file, written in one append.
struct TwigBatch {
  std::uint64_t twig_id = 0;
  std::string bytes = {};
  std::vector<std::size_t> items = {};  // indexes into the placed items
};

struct ImportCounts {
  std::uint64_t sessions = 0;
  std::uint64_t messages = 0;
  std::vector<std::pair<std::size_t, std::string>> errors;  // item index, text
};

// Every entry of the twigs directory is removed as a file; what cannot be listed or removed
// stays, and a subdirectory stays. Blocking.
void remove_twig_files(const stdfs::path& twigs) {
  std::error_code ec;
  std::vector<stdfs::path> doomed;
  // The paths are collected before the first removal, because it is unspecified whether a
  // directory iterator notices entries removed during the walk. A listing error ends the loop, and
  // the paths found so far are still removed.
  for (stdfs::directory_iterator it(twigs, ec), end; !ec && it != end; it.increment(ec)) {
    doomed.push_back(it->path());
  }
  for (const stdfs::path& path : doomed) {
    std::error_code remove_ec;
    stdfs::remove(path, remove_ec);
  }
}

void remove_index_files(const stdfs::path& root) {
  for (std::string_view name : kIndexFiles) {
    std::error_code ec;
    // A file that does not exist is no error here, and any other failure is ignored, so one stuck
    // file does not keep the rest from being removed.
    stdfs::remove(root / name, ec);
  }
}

// Replaces the twig files by the document's items, numbered from 0 in document order. Items
// without a usable session are listed as errors; a twig file whose append fails lists each of
// its items, and the twigs after it are not written, so the positions of the items written stay
// those of a core that holds exactly them.
boost::asio::awaitable<void> write_items(tenant::Core& core, const json::Value& items,
                                         ImportCounts& counts) {
  // The closure owns a copy of the path, so the blocking work does not touch the core.
  auto clear = [twigs = core.paths.twigs] { remove_twig_files(twigs); };
  co_await rt::run_blocking(std::move(clear));
  TenantState& s = core.state;
  // The counters start from zero because the old files are gone. The totals grow again below, once
  // per item whose append succeeded.
  s.total_messages_on_disk = 0;
  s.merkle_leaf_count = 0;
  s.merkle_dirty = true;
  core.tokenizable_count = 0;
  core.physical_total = 0;

  std::vector<ImportItem> placed;
  std::vector<std::size_t> origin;  // the document index of each placed item
  std::vector<TwigBatch> batches;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The sequence is the number of items placed so far, not `i`, so a rejected item leaves no
    // gap: if item 1 of three is rejected, item 2 takes position 1.
    std::optional<ImportItem> item = import_item(items[i], placed.size());
    if (!item) {
      counts.errors.emplace_back(i, "missing sessionId");
      continue;
    }
    // Sequences only grow, so items of one twig are adjacent and comparing with the last batch is
    // enough to group them.
    if (batches.empty() || batches.back().twig_id != item->twig_id) {
      batches.push_back(TwigBatch{.twig_id = item->twig_id});
    }
    batches.back().bytes.append(item->line).push_back('\n');
    batches.back().items.push_back(placed.size());
    placed.push_back(std::move(*item));
    origin.push_back(i);
  }
  // With every item rejected the old twig files are already removed and the counters stay at zero.
  // The errors are in document order as they were added.
  if (batches.empty()) co_return;

  Status dir = co_await fs::ensure_dir(core.paths.twigs);
  std::vector<Status> results;
  if (dir) {
    std::vector<fs::FileAppend> appends;
    appends.reserve(batches.size());
    // Read once, so that all appends of this import use the same sync setting.
    const bool sync = envcfg::groupcommit_fsync();
    for (TwigBatch& batch : batches) {
      // The bytes move into the append, while the batch keeps its item indexes for the accounting
      // after the write.
      appends.push_back(fs::FileAppend{.path = twig::file_path(core.paths.twigs, batch.twig_id),
                                       .bytes = std::move(batch.bytes),
                                       .sync = sync,
                                       .stop_on_failure = true});
    }
    results = co_await fs::append_files_fsync(std::move(appends));
  }
  // A failure sticks: once set, it applies to the remaining batches too. If the second of three
  // appends fails, the items of batch 0 are counted and those of batches 1 and 2 are each listed
  // with the same text. A directory that could not be made fails all of them.
  std::string failure = dir ? std::string() : dir.error().text;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (failure.empty() && b < results.size() && !results[b]) failure = results[b].error().text;
    // A result list shorter than the batch list means that the remaining appends did not happen,
    // so their items must not be counted.
    if (failure.empty() && b >= results.size()) failure = "append not made";
    for (std::size_t index : batches[b].items) {
      if (!failure.empty()) {
        counts.errors.emplace_back(origin[index], "twig write failed: " + failure);
        continue;
      }
      const ImportItem& item = placed[index];
      ++s.total_messages_on_disk;
      ++core.physical_total;
      search::index::count_tokenizable(core.tokenizable_count, item.content);
      ++counts.messages;
    }
  }
  // Rejected items were listed before write failures. Sorting by item index, the first member of
  // the pair, puts both kinds back in document order.
  std::sort(counts.errors.begin(), counts.errors.end());
}

// The state keys other than sessions, checkpoints and twigs, each only in its expected form.
void apply_state_keys(TenantState& s, const json::Value& doc_state) {
  if (const json::Value* root = member(doc_state, "merkleRoot"); root && root->is_string()) {
    s.merkle_root = root->get<std::string>();
  }
  // This replaces the zero set by write_items, so it has to run after it. A count that is absent
  // or unusable leaves the field as it stands.
  if (std::optional<std::uint64_t> leaves = unsigned_integer(
          first_present(doc_state, "merkleLeafCount", "_merkleLeafCount"))) {
    s.merkle_leaf_count = *leaves;
  }
  if (auto deleted = text_elements(member(doc_state, "deleted_entries"))) {
    s.deleted_entries = std::move(*deleted);
  }
  if (auto restricted = text_elements(member(doc_state, "restricted_entries"))) {
    s.restricted_entries = std::move(*restricted);
  }
  // The document's root and cached twig roots describe its own files, which the import has
  // rewritten: the root is recomputed from the twig files when next asked for.
  s.merkle_dirty = true;
  s.twig_merkle_cache.clear();
}

// Drops the resident indexes and their files, under the directory's guard: the old guard is
// retired, so that an index write decided before the import writes nothing, and the core gets a
// fresh one.
boost::asio::awaitable<void> reset_indexes(tenant::Core& core) {
  core.full_index = nullptr;
  core.pending_fsi_docs.clear();
  core.fsi_log_pending = false;
  core.fsi_stale = false;
  core.fsi_dirty = false;
  core.state.full_index_built = false;
  core.state.full_index_total_docs = 0;
  core.state.full_index_last_doc_id = 0;
  core.window_index = nullptr;
  core.window_index_basis.reset();
  core.window_stale = true;
  // Retiring comes before the removal. In the other order, a writer still holding the old guard
  // could put an outdated index file back after it was deleted.
  co_await search::dir_guard::retire(core.paths.root, core.dir_guard);
  auto remove = [root = core.paths.root] { remove_index_files(root); };
  co_await rt::run_blocking(std::move(remove));
  // Taken after the removal, so that an index written under the new guard cannot be deleted by
  // this import.
  core.dir_guard = search::dir_guard::guard_for(core.paths.root);
}

// The window and its lookup tables as a load builds them from the twig files: the newest lines,
// their entry positions, content hashes, source ids and pair keys. Returns the number of records
// read.
boost::asio::awaitable<std::size_t> rebuild_window(tenant::Core& core) {
  // A new window is made instead of emptying the shared one, so whoever still holds the old
  // pointer keeps its messages. The tables below are cleared because the later steps add to them.
  core.window = std::make_shared<tenant::Window>();
  core.window_derived = nullptr;
  core.window_derived_start = 0;
  core.window_tokenless_count = 0;
  core.entry_positions = tenant::EntryPositionTable{};
  core.source_ids.clear();
  core.entry_sources.clear();
  core.content_hashes.clear();
  core.entry_hash_by_prefix.clear();
  core.pair_keys.clear();
  core.pair_key_order.clear();

  const std::uint64_t limit = envcfg::max_window_messages();
  Result<std::vector<message::LoadedMessage>> read =
      co_await message::load_message_states(core.paths.twigs, limit);
  // A failed read counts as no records: the window ends up empty and the import goes on.
  std::vector<message::LoadedMessage> records =
      read ? std::move(*read) : std::vector<message::LoadedMessage>();
  const std::size_t loaded = records.size();

  std::vector<tenant::WindowMessage> messages;
  messages.reserve(records.size());
  std::vector<std::pair<std::string, std::string>> source_ids;
  {
    // These sets hold views into the state's own lists, which must not change while the sets live.
    // The inner scope ends them before the core is changed again.
    const std::unordered_set<std::string_view> deleted(core.state.deleted_entries.begin(),
                                                       core.state.deleted_entries.end());
    const std::unordered_set<std::string_view> restricted(core.state.restricted_entries.begin(),
                                                          core.state.restricted_entries.end());
    for (message::LoadedMessage& record : records) {
      if (record.source_id && !record.source_id->empty()) {
        // The pair is saved here because the record is moved away just below, and source ids are
        // stored after the window is filled. The id can be moved, but the hash is copied since the
        // message still needs it. Empty ids are left out.
        source_ids.emplace_back(std::move(*record.source_id), record.entry_hash);
      }
      messages.push_back(tenant::window_message_from(std::move(record), deleted, restricted));
    }
  }
  tenant::index_loaded_messages(core, std::move(messages));
  core.content_hashes.reserve(core.window->size());
  // Reads the filled window, so it must follow index_loaded_messages. The tokenless count covers
  // just the messages in the window.
  for (const tenant::WindowMessage& message : *core.window) {
    core.content_hashes.insert(message.content_hash);
    if (!search::index::yields_tokens(message.content)) ++core.window_tokenless_count;
  }
  for (const auto& [source_id, entry_hash] : source_ids) {
    tenant::store_source_id(core, source_id, entry_hash);
  }
  co_return loaded;
}

// Item errors do not change the outcome: the answer is still 200 with `success` true, and the
// caller has to look at `errors`. `imported` and `messages` carry the same number, the items
// actually written.
Response import_answer(const ImportCounts& counts) {
  json::Value errors = json::Value::array();
  for (const auto& error : counts.errors) errors.push_back(error.second);
  json::Value answer = json::Value::object();
  answer["errors"] = std::move(errors);
  answer["imported"] = counts.messages;
  answer["messages"] = counts.messages;
  answer["sessions"] = counts.sessions;
  answer["success"] = true;
  return handlers::json_response(200, answer);
}

}  // namespace

// Turns one document item into its twig line and position. Only a missing, empty or non-string
// sessionId rejects an item; other fields of the wrong type fall back to a default.
std::optional<ImportItem> import_item(const json::Value& item, std::uint64_t sequence) {
  const json::Value* session = member(item, "sessionId");
  if (session == nullptr || !session->is_string() ||
      session->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  ImportItem placed;
  // Quotient and remainder give the place: sequence 5000 goes to twig 2, position 904, as 2 * 2048
  // + 904 = 5000.
  placed.twig_id = sequence / kTwigCapacity;
  placed.twig_pos = sequence % kTwigCapacity;
  placed.content = text_or(item, "content", "");
  placed.entry_hash = text_or(item, "entryHash", "");
  if (const json::Value* source = member(item, "sourceId"); source && source->is_string()) {
    placed.source_id = source->get<std::string>();
  }
  // The line is built afresh instead of copying the item, so unknown keys are dropped and a twigId
  // or twigPos in the document is replaced by the new place.
  json::Value line = json::Value::object();
  line["content"] = placed.content;
  line["entryHash"] = placed.entry_hash;
  line["sessionId"] = *session;
  // The key is written even without a source id, then as null. An empty string stays a string here
  // and is passed over when the window is rebuilt.
  line["sourceId"] = placed.source_id ? json::Value(*placed.source_id) : json::Value(nullptr);
  line["timestamp"] = text_or(item, "timestamp", "");
  line["twigId"] = placed.twig_id;
  line["twigPos"] = placed.twig_pos;
  line["type"] = text_or(item, "type", "unknown");
  placed.line = json::dump(line);
  return placed;
}

boost::asio::awaitable<Response> handle_import(app::AppStateHandle state, std::string core_id,
                                               json::Box body) {
  handlers::CoreOrAnswer resolved = co_await handlers::resolve_core(state, core_id, 500);
  if (!resolved) co_return std::move(resolved.error());
  Result<tenant::WritableCore> live =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(*resolved));
  if (!live) co_return handlers::error_response(500, live.error().text);
  // `core` refers into `live`, which stays in scope to the end of the function, across every
  // suspension below.
  tenant::Core& core = *live->core;
  const json::Value& doc = body.get();

  // Writes queued before the import land now, under this lock, and not in the rewritten files.
  if (state->wal_buffers) {
    // A failed flush is logged and does not stop the import.
    Result<std::uint64_t> flushed =
        co_await wal::buffer::flush_with_dir(state->wal_buffers, core.id, &core);
    if (!flushed) {
      logger()->warn("[import] Flush before importing into {} failed: {}", core.id,
                     flushed.error().text);
    }
  }

  // Importing into a core marked as deleted brings it back.
  core.deleted = false;
  core.deleted_at.reset();
  for (const stdfs::path* dir :
       {&core.paths.root, &core.paths.wal, &core.paths.twigs, &core.paths.archive}) {
    Status made = co_await fs::ensure_dir(*dir);
    static_cast<void>(made);  // a later write reports its own failure
  }

  ImportCounts counts;
  const json::Value* doc_state = member(doc, "state");
  const json::Value empty_state = json::Value::object();
  if (doc_state == nullptr || !doc_state->is_object()) doc_state = &empty_state;
  if (doc.is_object()) {
    // The session count is taken right away because the records are moved into the state further
    // down.
    state::ImportRecords records =
        state::read_import_records(doc, core.paths.twigs.string());
    if (records.sessions) counts.sessions = records.sessions->size();
    const json::Value* items = member(doc, "messages");
    // Without any messages the twig files and their counters stay as they are, and the window is
    // rebuilt from the existing files.
    if (items != nullptr && items->is_array() && !items->empty()) {
      co_await write_items(core, *items, counts);
    }
    state::apply_import_records(core.state, std::move(records));
    apply_state_keys(core.state, *doc_state);
  }

  co_await reset_indexes(core);
  // Must follow apply_state_keys, because each message is built against the deleted and restricted
  // lists that it may have replaced.
  const std::size_t loaded = co_await rebuild_window(core);
  logger()->info("[import] Rebuilt message_lookup: {} entries from {} twigs for tenant {}",
                 core.window->size(), loaded, core.id);
  core.state.initialized = true;

  const std::uint64_t total = core.state.total_messages_on_disk;
  const std::uint64_t window_max = envcfg::max_window_messages();
  // Position of the window's first message among all messages on disk. With 5000 messages and a
  // limit of 2000 it is 3000, so window entry 0 is message 3000 and entry 1999 is message 4999.
  // The comparison keeps the unsigned subtraction from wrapping when everything fits.
  const std::uint64_t computed = total > window_max ? total - window_max : 0;
  // The document's own start index is used for the log line alone; the computed one counts, as the
  // messages have been renumbered.
  const std::optional<std::uint64_t> exported =
      unsigned_integer(member(*doc_state, "indexStartIdx"));
  core.state.index_start_idx = computed;
  for (std::uint64_t i = 0; i < core.window->size(); ++i) {
    const tenant::WindowMessage& message = (*core.window)[i];
    // Pair keys map to positions on disk, not in the window, so they can be stored only once the
    // start index is known.
    tenant::remember_pair_key(core, message.session_id, message.timestamp, computed + i);
  }
  tenant::trim_window(core);
  logger()->info("[import] indexStartIdx={} (export={} computed={} total={})",
                 core.state.index_start_idx,
                 exported ? fmt::format("Some({})", *exported) : std::string("None"), computed,
                 total);

  // The outcome is kept and checked again at the end, because the audit entry is written either
  // way.
  Status persisted = co_await state::persist_state(core.paths.root, core.state.clone());
  core.last_activity_ms = now_ms();
  if (persisted) {
    // The segments from before the import would replay older changes over it after a restart.
    Result<std::uint64_t> cleared = co_await wal::clear_segments(core.paths.wal);
    if (!cleared) {
      logger()->warn("[import] WAL clear after importing into {} failed: {}", core.id,
                     cleared.error().text);
    }
  }
  json::Value audit = json::Value::object();
  audit["errors"] = counts.errors.size();
  audit["importedAt"] = timeutil::now_rfc3339();
  audit["messages"] = counts.messages;
  audit["sessions"] = counts.sessions;
  // Comes after the segments are cleared, which would otherwise remove this entry as well. A
  // failed append is counted and logged but does not change the answer.
  Status appended =
      co_await wal::append_entry(core.paths.wal, "import", core.id, json::dump(audit));
  if (!appended) {
    perf::registry().groupcommit_failures_total.fetch_add(1);
    logger()->error("[import] WAL audit append failed: {} — import traceable only via state.json",
                    appended.error().text);
  }
  // The twig files and the core in memory already hold the import and are not rolled back. The 500
  // answer reports that the state was not saved, and the dirty flag records that it still has to
  // be.
  if (!persisted) {
    perf::registry().persist_failures_total.fetch_add(1);
    logger()->warn("[Velk] persist_state failed: {}", persisted.error().text);
    core.state_dirty = true;
    json::Value answer = handlers::to_json(handlers::ErrorBody{
        .error = "IMPORT_PERSIST_FAILED", .detail = persisted.error().text});
    answer["persistDegraded"] = true;
    co_return handlers::json_response(500, answer);
  }
  core.state_dirty = false;
  co_return import_answer(counts);
}

}  // namespace velk::http::admin
