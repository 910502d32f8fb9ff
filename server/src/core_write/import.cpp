#include "core_write/import.hpp"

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

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "envcfg/envcfg.hpp"
#include "fs/fs.hpp"
#include "merkle/merkle.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "storage/load.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "search/full/file.hpp"
#include "search/full/index.hpp"
#include "search/text/text.hpp"
#include "search/window/dir_guard.hpp"
#include "search/window/index.hpp"
#include "search/window/index_disk.hpp"
#include "state/import.hpp"
#include "state/import_document.hpp"
#include "state/tenant_state.hpp"
#include "tenant/import_swap.hpp"
#include "tenant/registry.hpp"
#include "tenant/window.hpp"
#include "twig/twig.hpp"
#include "wal/buffer.hpp"
#include "wal/wal.hpp"

namespace velk::core_write {
namespace {

namespace stdfs = std::filesystem;

constexpr auto logger = &velk::log::logger<"velk_core::http::handlers">;

namespace import_swap = tenant::import_swap;

std::uint64_t now_ms() {
  const std::int64_t ms = timeutil::unix_ms_now();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

const json::Value* member(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_integer(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// The text of `name` in `item`, or `fallback` when it is missing or not a text. Points into
// `item`.
std::string_view text_or(const json::Value& item, std::string_view name,
                         std::string_view fallback) {
  const json::Value* value = member(item, name);
  return value != nullptr && value->is_string()
             ? std::string_view(value->get_ref<const std::string&>())
             : fallback;
}

// The item's "sessionId" when it is a non-empty text. Points into `item`.
std::optional<std::string_view> item_session(const json::Value& item) {
  const json::Value* session = member(item, "sessionId");
  if (session == nullptr || !session->is_string() ||
      session->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return session->get_ref<const std::string&>();
}

// Appends the stored line of `item` placed as message `sequence` (import_item's line) to `out`
// and yields its content (pointing into `item`); nullopt, with nothing appended, for an item
// that import_item refuses.
std::optional<std::string_view> write_item_line(std::string& out, const json::Value& item,
                                                std::uint64_t sequence) {
  const std::optional<std::string_view> session = item_session(item);
  if (!session) return std::nullopt;
  const std::string_view content = text_or(item, "content", "");
  json::ObjectWriter line(out, json::Style::compact());
  line.member("content", content);
  line.member("entryHash", text_or(item, "entryHash", ""));
  line.member("sessionId", *session);
  if (const json::Value* source = member(item, "sourceId"); source && source->is_string()) {
    line.member("sourceId", std::string_view(source->get_ref<const std::string&>()));
  } else {
    line.member_null("sourceId");
  }
  line.member("timestamp", text_or(item, "timestamp", ""));
  line.member("twigId", sequence / twig::kTwigCapacity);
  line.member("twigPos", sequence % twig::kTwigCapacity);
  line.member("type", text_or(item, "type", "unknown"));
  line.close();
  return content;
}

std::optional<std::vector<std::string>> text_elements(const json::Value* list) {
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const json::Value& element : *list) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

struct ImportCounts {
  std::uint64_t sessions = 0;
  std::uint64_t messages = 0;
  std::vector<std::pair<std::size_t, std::string>> errors;  // item index, text
};

// The items placed in one twig file, gathered for its one append.
struct TwigBatch {
  std::uint64_t twig_id = 0;
  std::string bytes = {};
  std::vector<std::size_t> items = {};  // document indexes
  std::uint64_t tokenizable = 0;        // how many of them yield tokens
};

// The twig files staged so far: their Merkle cache entries in ascending twig id, and how many of
// their lines yield tokens.
struct StagedTwigs {
  merkle::TwigMerkleCache cache = {};
  std::uint64_t tokenizable = 0;
};

// Writes the lines of `batch` as its staged twig file; its items then count as written.
boost::asio::awaitable<Status> stage_batch(import_swap::Staging staging, TwigBatch batch,
                                           StagedTwigs& staged, ImportCounts& counts) {
  if (batch.items.empty()) co_return Status{};
  Result<TwigMerkleCacheEntry> written =
      co_await import_swap::write_twig(std::move(staging), batch.twig_id, std::move(batch.bytes));
  if (!written) co_return fail(std::move(written.error()));
  if (written->leaf_count > 0) staged.cache.emplace_back(batch.twig_id, std::move(*written));
  staged.tokenizable += batch.tokenizable;
  counts.messages += batch.items.size();
  co_return Status{};
}

// How many items are read from the body file in one trip to the blocking pool.
constexpr std::size_t kItemsPerRead = 256;

// Stages the twig files of the items that `items` reads, numbered from 0 in document order. Each
// item is read on its own and written straight into the lines of its twig file, which is written
// once it is full, so that neither the document nor its lines are ever held whole. Items without
// a usable session are listed as errors. The first twig file that cannot be written fails the
// whole staging with its error.
boost::asio::awaitable<Status> stage_items(import_swap::Staging staging,
                                           state::import_document::ItemReader* items,
                                           StagedTwigs& staged, ImportCounts& counts) {
  TwigBatch batch;
  std::uint64_t placed = 0;
  std::size_t index = 0;
  for (;;) {
    auto read_some = [items] { return items->next(kItemsPerRead); };
    Result<std::vector<std::string>> texts = co_await rt::run_blocking(std::move(read_some));
    if (!texts) co_return fail(std::move(texts.error()));
    if (texts->empty()) break;
    for (const std::string& text : *texts) {
      const std::size_t i = index++;
      // The first pass checked every item, so each reads.
      Result<json::Value> read = json::parse(text);
      const json::Value item = read ? std::move(*read) : json::Value();
      if (!batch.items.empty() && batch.twig_id != placed / twig::kTwigCapacity) {
        TwigBatch full = std::move(batch);
        batch = TwigBatch{};
        Status written = co_await stage_batch(staging, std::move(full), staged, counts);
        if (!written) co_return written;
      }
      const std::optional<std::string_view> content = write_item_line(batch.bytes, item, placed);
      if (!content) {
        counts.errors.emplace_back(i, "missing sessionId");
        continue;
      }
      batch.bytes.push_back('\n');
      batch.twig_id = placed / twig::kTwigCapacity;
      batch.items.push_back(i);
      search::text::count_tokenizable(batch.tokenizable, *content);
      ++placed;
    }
  }
  Status written = co_await stage_batch(std::move(staging), std::move(batch), staged, counts);
  co_return written;
}

// The Merkle fields of a core whose twig files are the staged ones, so that the core verifies
// at once: the pairwise root over the twig roots in ascending twig id.
void set_staged_merkle(TenantState& s, StagedTwigs& staged) {
  std::vector<std::string> roots;
  std::uint64_t leaves = 0;
  for (const auto& [twig_id, entry] : staged.cache) {
    roots.push_back(entry.root);
    leaves += entry.leaf_count;
  }
  s.merkle_root =
      roots.empty() ? std::string(merkle::kEmptyRoot) : merkle::merkle_root(roots);
  s.merkle_leaf_count = leaves;
  s.merkle_dirty = false;
  s.twig_merkle_cache = std::move(staged.cache);
}

// The deletion and restriction lists, each only in its expected form. The document's Merkle
// fields describe the twig files of its own core, not the ones the import leaves: those are
// taken from what the import writes (or keeps).
void apply_state_keys(TenantState& s, const json::Value& doc_state) {
  if (auto deleted = text_elements(member(doc_state, "deleted_entries"))) {
    s.deleted_entries = std::move(*deleted);
  }
  if (auto restricted = text_elements(member(doc_state, "restricted_entries"))) {
    s.restricted_entries = std::move(*restricted);
  }
}

// Drops the resident indexes, whose files the commit removed.
void reset_indexes(tenant::Core& core) {
  core.indexes.full_index = nullptr;
  core.indexes.pending_fsi_docs.clear();
  core.indexes.logged_fsi_docs.clear();
  core.indexes.fsi_log_pending = false;
  core.indexes.fsi_stale = false;
  core.indexes.fsi_dirty = false;
  core.indexes.window_index = nullptr;
  core.indexes.window_index_basis.reset();
  core.indexes.window_stale = true;
}

// The window and its lookup tables as a load builds them from the twig files: the newest lines,
// their entry positions, content hashes, source ids and pair keys. Returns the number of records
// read.
boost::asio::awaitable<std::size_t> rebuild_window(tenant::Core& core) {
  core.messages.window = std::make_shared<tenant::Window>();
  core.messages.window_derived = nullptr;
  core.messages.window_derived_start = 0;
  core.messages.window_tokenless_count = 0;
  core.messages.entry_positions = tenant::EntryPositionTable{};
  core.messages.source_ids.clear();
  core.messages.entry_sources.clear();
  core.messages.content_hashes.clear();
  core.messages.entry_hash_by_prefix.clear();
  core.messages.pair_keys.clear();
  core.messages.pair_key_order.clear();

  const std::uint64_t limit = envcfg::max_window_messages();
  Result<std::vector<message::LoadedMessage>> read =
      co_await storage::load_message_states(core.paths.twigs, limit);
  std::vector<message::LoadedMessage> records =
      read ? std::move(*read) : std::vector<message::LoadedMessage>();
  const std::size_t loaded = records.size();

  std::vector<tenant::WindowMessage> messages;
  messages.reserve(records.size());
  std::vector<std::pair<std::string, std::string>> source_ids;
  for (message::LoadedMessage& record : records) {
    if (record.source_id && !record.source_id->empty()) {
      source_ids.emplace_back(std::move(*record.source_id), record.entry_hash);
    }
    messages.push_back(tenant::window_message_from(std::move(record), core.hidden));
  }
  tenant::index_loaded_messages(core.messages, std::move(messages));
  core.messages.content_hashes.reserve(core.messages.window->size());
  for (const tenant::WindowMessage& message : *core.messages.window) {
    core.messages.content_hashes.insert(message.content_hash);
    if (!search::text::yields_tokens(message.content)) ++core.messages.window_tokenless_count;
  }
  for (const auto& [source_id, entry_hash] : source_ids) {
    tenant::store_source_id(core.messages, source_id, entry_hash);
  }
  co_return loaded;
}

}  // namespace

std::optional<ImportItem> import_item(const json::Value& item, std::uint64_t sequence) {
  ImportItem placed;
  const std::optional<std::string_view> content = write_item_line(placed.line, item, sequence);
  if (!content) return std::nullopt;
  placed.twig_id = sequence / twig::kTwigCapacity;
  placed.twig_pos = sequence % twig::kTwigCapacity;
  placed.content = std::string(*content);
  placed.entry_hash = std::string(text_or(item, "entryHash", ""));
  if (const json::Value* source = member(item, "sourceId"); source && source->is_string()) {
    placed.source_id = source->get<std::string>();
  }
  return placed;
}

namespace {

// The import proper, under the core's write lock.
boost::asio::awaitable<Result<ImportCounts>> import_file_into(app::AppStateHandle state,
                                                              tenant::Core& core,
                                                              stdfs::path body_file) {
  // Writes queued before the import land now, under this lock, and in the files it replaces.
  if (state->wal_buffers) {
    Result<std::uint64_t> flushed =
        co_await wal::buffer::flush_with_dir(state->wal_buffers, core.id, &core);
    if (!flushed) {
      logger()->warn("[import] Flush before importing into {} failed: {}", core.id,
                     flushed.error().text);
    }
  }

  for (const stdfs::path* dir :
       {&core.paths.root, &core.paths.wal, &core.paths.twigs, &core.paths.archive}) {
    Status made = co_await fs::ensure_dir(*dir);
    static_cast<void>(made);  // the staging reports its own failure
  }

  auto read_outline = [path = body_file] { return state::import_document::outline(path); };
  Result<state::import_document::Outline> outline =
      co_await rt::run_blocking(std::move(read_outline));
  if (!outline) co_return fail(std::move(outline.error()));
  ImportCounts counts;
  const json::Value& doc = outline->rest.get();
  const json::Value* doc_state = member(doc, "state");
  const json::Value empty_state = json::Value::object();
  if (doc_state == nullptr || !doc_state->is_object()) doc_state = &empty_state;
  const bool replaces_twigs = doc.is_object() && outline->items > 0;

  // Everything the import changes on disk is written beside the core first; until the commit,
  // a failure or a kill leaves the core's own files as they were.
  Result<import_swap::Staging> staging =
      co_await import_swap::begin(core.paths.root, replaces_twigs);
  if (!staging) co_return fail(std::move(staging.error()));
  TenantState next = core.state.clone();
  StagedTwigs staged;
  if (doc.is_object()) {
    state::ImportRecords records = state::read_import_records(doc, core.paths.twigs.string());
    if (records.sessions) counts.sessions = records.sessions->size();
    if (replaces_twigs) {
      auto open = [path = body_file, at = *outline->items_at] {
        return state::import_document::ItemReader::open(path, at);
      };
      Result<std::unique_ptr<state::import_document::ItemReader>> items =
          co_await rt::run_blocking(std::move(open));
      Status written = items ? Status{} : Status(fail(std::move(items.error())));
      if (written) {
        Status staged_items = co_await stage_items(*staging, items->get(), staged, counts);
        written = std::move(staged_items);
      }
      if (!written) {
        co_await import_swap::discard(core.paths.root);
        co_return fail(std::move(written.error()));
      }
    }
    state::apply_import_records(next, std::move(records));
    apply_state_keys(next, *doc_state);
  }
  std::sort(counts.errors.begin(), counts.errors.end());

  if (replaces_twigs) {
    next.total_messages_on_disk = counts.messages;
    set_staged_merkle(next, staged);
  }
  next.full_index_built = false;
  next.full_index_total_docs = 0;
  next.full_index_last_doc_id = 0;
  next.initialized = true;
  const std::uint64_t total = next.total_messages_on_disk;
  const std::uint64_t window_max = envcfg::max_window_messages();
  const std::uint64_t computed = total > window_max ? total - window_max : 0;
  next.index_start_idx = computed;

  // The segments from before the import would replay older changes over it after a restart:
  // the staged log, which replaces them, holds only the audit entry.
  json::Value audit = json::Value::object();
  audit["errors"] = counts.errors.size();
  audit["importedAt"] = timeutil::now_rfc3339();
  audit["messages"] = counts.messages;
  audit["sessions"] = counts.sessions;
  Status appended = co_await wal::append_entry(staging->wal, "import", core.id, json::dump(audit));
  if (!appended) {
    perf::registry().groupcommit_failures_total.fetch_add(1);
    logger()->error("[import] WAL audit append failed: {} — import traceable only via state.json",
                    appended.error().text);
  }
  Status persisted =
      co_await state::persist_state(staging->dir, next.clone(), fs::Durability::kLogHandover);
  if (!persisted) {
    perf::registry().persist_failures_total.fetch_add(1);
    logger()->warn("[Velk] persist_state failed: {}", persisted.error().text);
    co_await import_swap::discard(core.paths.root);
    co_return fail(std::move(persisted.error()));
  }

  logger()->info("[import] Staged {} messages for {}: committing", counts.messages, core.id);
  // The commit removes the index files: an index write decided before it must write nothing,
  // so the old guard is retired first and the core gets a fresh one.
  co_await search::window::dir_guard::retire(core.paths.root, core.dir_guard);
  auto committed = co_await import_swap::commit(core.paths.root);
  core.dir_guard = search::window::dir_guard::guard_for(core.paths.root);
  if (!committed) {
    if (committed.error().marked) {
      // The files are the import's once the next load completes it; this copy of the core
      // describes the old ones and must not be written through any more.
      core.writes.evicted = true;
      logger()->error(
          "[import] Commit into {} stopped after its marker: {} — the next load "
          "completes it",
          core.id, committed.error().error.text);
    } else {
      co_await import_swap::discard(core.paths.root);
    }
    co_return fail(std::move(committed.error().error));
  }

  core.deleted = false;
  core.deleted_at.reset();
  tenant::install_state(core, std::move(next));
  if (replaces_twigs) {
    core.load.physical_total = counts.messages;
    core.messages.tokenizable_count = staged.tokenizable;
  }
  reset_indexes(core);
  const std::size_t loaded = co_await rebuild_window(core);
  logger()->info("[import] Rebuilt message_lookup: {} entries from {} twigs for tenant {}",
                 core.messages.window->size(), loaded, core.id);
  for (std::uint64_t i = 0; i < core.messages.window->size(); ++i) {
    const tenant::WindowMessage& message = (*core.messages.window)[i];
    tenant::remember_pair_key(core.messages, message.session_id, message.timestamp, computed + i);
  }
  tenant::trim_window(core);
  const std::optional<std::uint64_t> exported =
      unsigned_integer(member(*doc_state, "indexStartIdx"));
  logger()->info(
      "[import] indexStartIdx={} (export={} computed={} total={})", core.state.index_start_idx,
      exported ? fmt::format("Some({})", *exported) : std::string("None"), computed, total);
  core.writes.last_activity_ms = now_ms();
  core.state_dirty = false;
  co_return counts;
}

// `text` written to a new file in the core's "import.bodies"; the file is removed again when that
// fails.
boost::asio::awaitable<Result<stdfs::path>> write_body_file(std::string text,
                                                            stdfs::path core_root) {
  Result<stdfs::path> file = co_await import_swap::new_body_file(std::move(core_root));
  if (!file) co_return fail(std::move(file.error()));
  if (text.empty()) co_return file;
  Status written = co_await import_swap::append_body(*file, std::move(text));
  if (!written) {
    co_await import_swap::remove_body_file(*file);
    co_return fail(std::move(written.error()));
  }
  co_return file;
}

}  // namespace

boost::asio::awaitable<Result<ImportOutcome>> import_document(app::AppStateHandle state,
                                                              std::string core_id,
                                                              tenant::CoreHandle handle,
                                                              std::optional<stdfs::path> body_file,
                                                              std::string body_text) {
  Result<tenant::WritableCore> live =
      co_await tenant::relock_live_core(state->tenants, core_id, std::move(handle));
  if (!live) {
    if (body_file) co_await import_swap::remove_body_file(*body_file);
    co_return ImportOutcome{.kind = ImportOutcome::Kind::kUnavailable,
                            .error = std::move(live.error().text)};
  }
  tenant::Core& core = *live->core;
  if (!body_file) {
    Result<stdfs::path> written = co_await write_body_file(std::move(body_text), core.paths.root);
    if (!written) co_return fail(std::move(written.error()));
    body_file = std::move(*written);
  }
  Result<ImportCounts> counts = co_await import_file_into(state, core, *body_file);
  co_await import_swap::remove_body_file(*body_file);
  if (!counts) co_return fail(std::move(counts.error()));
  ImportOutcome outcome{.sessions = counts->sessions, .messages = counts->messages};
  for (auto& error : counts->errors) outcome.errors.push_back(std::move(error.second));
  co_return outcome;
}

}  // namespace velk::core_write
