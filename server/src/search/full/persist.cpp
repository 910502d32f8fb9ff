#include "search/full/persist.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "envcfg/envcfg.hpp"
#include "fs/fs.hpp"
#include "perf/histogram.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "search/full/decode.hpp"
#include "search/full/file_internal.hpp"
#include "search/full/index_log.hpp"
#include "search/text/text.hpp"
#include "search/window/index_disk.hpp"
#include "state/tenant_state.hpp"
#include "twig/twig.hpp"

namespace velk::search::full {
namespace {

namespace stdfs = std::filesystem;
using detail::appending_lines;
using detail::dir_records;
using detail::DirRecord;
using detail::folded_ids;
using detail::last_doc_id_value;
using detail::log_term_counts;
using detail::LogTermCounts;
using detail::read_in_one_pass;
using detail::write_key;

constexpr auto index_logger = &velk::log::logger<"velk_core::search::index">;

// The doc ids the written index holds, ascending: all a persist needs of it once the bytes exist.
// Those with a length, and those with only a location: a log line without docLength leaves no
// length behind, and its line is to leave the log once the file holds the document all the same.
// (A line with neither leaves only its count, which the file cannot show; it stays in the log.)
std::vector<window::DocId> held_ids(const FullSearchIndex& index) {
  std::vector<window::DocId> ids;
  ids.reserve(index.doc_lengths.size());
  for (const auto& [doc, length] : index.doc_lengths) ids.push_back(doc);
  if (index.total_docs <= index.doc_lengths.size()) return ids;
  std::vector<window::DocId> all;
  all.reserve(ids.size() + index.doc_locations.size());
  auto located = index.doc_locations.begin();
  for (const window::DocId doc : ids) {
    while (located != index.doc_locations.end() && located->first < doc) {
      all.push_back((located++)->first);
    }
    if (located != index.doc_locations.end() && located->first == doc) ++located;
    all.push_back(doc);
  }
  for (; located != index.doc_locations.end(); ++located) all.push_back(located->first);
  return all;
}

// Adds to `index` the documents of `ids` (ascending) that `from` holds: each counts once, its
// length and location are copied, it joins the postings `from` lists it in, and a term new to
// `index` takes its weight from `from`. avg_doc_length becomes the mean of the lengths.
void add_documents_of(FullSearchIndex& index, const FullSearchIndex& from,
                      const std::vector<window::DocId>& ids) {
  std::vector<window::DocId> found;
  for (const auto& [term, postings] : from.inverted) {
    std::vector<window::DocId> hits;
    std::set_intersection(postings.begin(), postings.end(), ids.begin(), ids.end(),
                          std::back_inserter(hits));
    if (hits.empty()) continue;
    window::Postings& into = index.inverted[term];
    std::vector<window::DocId> merged;
    merged.reserve(into.size() + hits.size());
    std::set_union(into.begin(), into.end(), hits.begin(), hits.end(), std::back_inserter(merged));
    into = std::move(merged);
    if (const auto weight = from.idf.find(term); weight != from.idf.end()) {
      index.idf.try_emplace(term, weight->second);
    }
    found.insert(found.end(), hits.begin(), hits.end());
  }
  for (const window::DocId id : ids) {
    bool known = std::find(found.begin(), found.end(), id) != found.end();
    if (const auto length = from.doc_lengths.find(id); length != from.doc_lengths.end()) {
      index.doc_lengths.insert_or_assign(id, length->second);
      known = true;
    }
    if (const auto place = from.doc_locations.find(id); place != from.doc_locations.end()) {
      index.doc_locations.insert_or_assign(id, place->second);
      known = true;
    }
    if (known) index.total_docs += 1;
  }
  double sum = 0.0;
  for (const auto& [doc, length] : index.doc_lengths) sum += static_cast<double>(length);
  if (!index.doc_lengths.empty()) {
    index.avg_doc_length = sum / static_cast<double>(index.doc_lengths.size());
  }
}

// The index a persist writes when compactions folded documents into the file that the written
// index lacks (`lacking`, ascending): `bytes` read back, with those documents taken from the file
// now on disk, rendered again; `held` follows. A file that cannot be read or decoded leaves
// `bytes` as they are: there is nothing left in it to keep.
void keep_folded_documents(const stdfs::path& file, const std::vector<window::DocId>& lacking,
                           const FullIndexFileFields& fields, std::string& bytes,
                           std::vector<window::DocId>& held) {
  Result<std::optional<std::string>> text = fs::read_file_if_exists(file);
  if (!text || !*text) return;
  Result<FullIndexFile> on_disk = decode_full_index_file(**text);
  std::string().swap(**text);
  if (!on_disk || on_disk->strip_semantics != text::kStripSemantics) return;
  Result<FullIndexFile> written = decode_full_index_file(bytes);
  if (!written) return;
  add_documents_of(written->index, on_disk->index, lacking);
  bytes = render_full_index_file(written->index, fields);
  held = held_ids(written->index);
}

// The lines of `log_text` whose document `held` lacks, each ending in a line feed; unusable lines
// are dropped, since no load or compaction would apply them either.
std::string missing_lines(std::string_view log_text, const std::vector<window::DocId>& held) {
  std::string kept;
  for (const std::string_view line : twig::split_lines(log_text)) {
    const std::optional<FsiLogLine> parsed = read_fsi_log_line(line);
    if (!parsed || std::binary_search(held.begin(), held.end(), parsed->doc_id)) continue;
    kept += line;
    kept += '\n';
  }
  return kept;
}

// Brings the log in line with a "full-index.json" just written: emptied, or left holding only
// what that file lacks. Failures are ignored: lines the file holds are skipped as known later.
boost::asio::awaitable<void> settle_log(stdfs::path log_path, std::vector<window::DocId> held) {
  auto read = [log_path] { return fs::read_file_if_exists(log_path); };
  Result<std::optional<std::string>> text = co_await rt::run_blocking(std::move(read));
  // An unreadable log is left as it is rather than lose lines.
  if (!text) co_return;
  std::string kept = *text ? missing_lines(**text, held) : std::string();
  if (kept.empty()) {
    Status emptied = co_await fs::write_file_fsync(log_path, std::string(), false);
    (void)emptied;
    co_return;
  }
  Status replaced = co_await fs::atomic_write_json(log_path, std::move(kept));
  (void)replaced;
}

// The whole file decoded by Decoder: the way of a file the one-pass reader gave up on, which
// words what is wrong with it.
Result<FullIndexFile> read_whole(const stdfs::path& index_path) {
  Result<std::optional<std::string>> text = fs::read_file_if_exists(index_path);
  if (!text) return fail("load_full_search_index read: {}", text.error().text);
  if (!*text) {
    return fail("load_full_search_index read: {}",
                std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  Result<FullIndexFile> decoded = decode_full_index_file(**text);
  if (!decoded) return fail("load_full_search_index parse: {}", decoded.error().text);
  return decoded;
}

}  // namespace

std::string render_full_index_file(const FullSearchIndex& index,
                                   const FullIndexFileFields& fields) {
  std::string out;
  out.reserve(256 + index.inverted.size() * 24 + index.doc_lengths.size() * 48);
  out += '{';
  write_key(out, "version", true);
  std::string version(fields.program_version);
  version += kFullIndexVersionSuffix;
  json::write_string(out, version);
  write_key(out, "stripSemantics", false);
  json::write_string(out, text::kStripSemantics);
  write_key(out, "tenantId", false);
  json::write_string(out, fields.tenant_id);
  write_key(out, "persistedAt", false);
  json::write_string(out, fields.persisted_at);
  write_key(out, "totalDocs", false);
  json::write_integer(out, index.total_docs);
  window::write_avg_doc_length(out, index.avg_doc_length, false);
  write_key(out, "lastDocId", false);
  json::write_integer(out, last_doc_id_value(index.total_docs == 0 ? 0 : index.total_docs - 1));
  window::write_inverted(out, index.inverted, false);
  window::write_doc_lengths(out, index.doc_lengths, false);
  window::write_doc_locations(out, index.doc_locations, false);
  window::write_idf(out, index.idf, false);
  out += '}';
  return out;
}

Result<std::optional<FullSearchIndex>> load_full_search_index(const stdfs::path& index_path,
                                                              const stdfs::path& log_path) {
  // The log is read twice, before the file to set aside room in the postings its lines extend
  // and after it for the replay, rather than held while the file is read.
  LogTermCounts log_terms;
  if (Result<std::optional<std::string>> log_text = fs::read_file_if_exists(log_path);
      log_text && *log_text) {
    log_terms = log_term_counts(**log_text);
  }
  std::optional<FullIndexFile> read = read_in_one_pass(index_path, log_terms);
  log_terms = LogTermCounts{};
  if (!read) {
    Result<FullIndexFile> whole = read_whole(index_path);
    if (!whole) return fail(std::move(whole.error()));
    read = std::move(*whole);
  }
  if (read->strip_semantics != text::kStripSemantics) {
    index_logger()->info(
        "[index] discarding legacy full index (stripSemantics={}) — rebuild with v3 semantics",
        read->strip_semantics);
    return std::optional<FullSearchIndex>();
  }
  if (read->index.inverted.empty()) return std::optional<FullSearchIndex>();
  FullSearchIndex index = std::move(read->index);
  Result<std::optional<std::string>> log_text = fs::read_file_if_exists(log_path);
  if (log_text && *log_text) (void)replay_fsi_log_text(index, **log_text);
  return std::optional<FullSearchIndex>(std::move(index));
}

boost::asio::awaitable<Status> persist_full_search_index(
    stdfs::path core_dir, std::string core_id, FullIndexSnapshot index, std::vector<FsiDoc> pending,
    window::dir_guard::DirGuard guard, const window::dir_guard::DirLock::Guard* locked) {
  guard = window::dir_guard::guard_or_lookup(std::move(guard), core_dir);
  FullSearchIndex empty;
  const FullSearchIndex* source = index ? index.get() : &empty;
  std::optional<FullSearchIndex> completed;
  const bool lacks_pending = std::any_of(pending.begin(), pending.end(), [&](const FsiDoc& doc) {
    return !doc.tokens.empty() && !source->doc_lengths.contains(doc.doc_id);
  });
  if (lacks_pending) {
    completed.emplace(*source);
    add_full_documents(*completed, pending);
    source = &*completed;
  }
  const std::string persisted_at = timeutil::now_rfc3339();
  const FullIndexFileFields fields{
      .program_version = kPackageVersion,
      .tenant_id = core_id,
      .persisted_at = persisted_at,
  };
  std::string bytes = render_full_index_file(*source, fields);
  std::vector<window::DocId> held = held_ids(*source);
  // Not needed while the files are written; a held snapshot makes the append path queue.
  completed.reset();
  index.reset();
  pending.clear();

  std::optional<window::dir_guard::DirLock::Guard> taken;
  if (locked == nullptr) {
    window::dir_guard::DirLock::Guard dir = co_await guard->lock();
    taken.emplace(std::move(dir));
  }
  const window::dir_guard::DirLock::Guard& dir = locked != nullptr ? *locked : *taken;
  if (dir->retired) co_return Status{};
  const stdfs::path file = core_dir / kFullIndexFileName;
  std::vector<window::DocId> lacking;
  const std::vector<window::DocId> folded = folded_ids(guard);
  std::set_difference(folded.begin(), folded.end(), held.begin(), held.end(),
                      std::back_inserter(lacking));
  if (!lacking.empty()) {
    // Rare: the index was behind the file a compaction wrote. The file's documents are kept
    // rather than left to a rebuild at the next load.
    auto keep = [&file, &lacking, &fields, &bytes, &held] {
      keep_folded_documents(file, lacking, fields, bytes, held);
    };
    co_await rt::run_blocking(std::move(keep));
  }
  Status written = co_await fs::write_file_fsync(file, std::move(bytes), envcfg::strict_fsync());
  if (!written) co_return written;
  dir_records().with(guard, [](DirRecord& record) { record.folded.clear(); });
  co_await settle_log(core_dir / kFullIndexLogFileName, std::move(held));
  co_return Status{};
}

boost::asio::awaitable<Result<std::optional<FullSearchIndex>>> load_full_index_async(
    stdfs::path core_dir, window::dir_guard::DirGuard guard) {
  using Loaded = Result<std::optional<FullSearchIndex>>;
  stdfs::path index_path = core_dir / kFullIndexFileName;
  std::error_code ec;
  (void)stdfs::symlink_status(index_path, ec);
  if (ec) co_return std::optional<FullSearchIndex>();
  guard = window::dir_guard::guard_or_lookup(std::move(guard), core_dir);
  window::dir_guard::DirLock::Guard dir = co_await guard->lock();
  auto job = [index_path = std::move(index_path), log_path = core_dir / kFullIndexLogFileName,
              guard] {
    const auto start = std::chrono::steady_clock::now();
    Loaded loaded = load_full_search_index(index_path, log_path);
    // Documents a flush has taken from its core but not appended yet (it waits for the guard
    // held here) count as the lines they are about to become; without them the index would
    // fall short of its core and be built again.
    if (loaded && loaded->has_value()) {
      for (const FsiLogLine& line : appending_lines(guard)) {
        (void)replay_fsi_log_line(**loaded, line);
      }
    }
    perf::registry().materialize_blocking.record(perf::elapsed_micros(start));
    return loaded;
  };
  std::string failure;
  try {
    Loaded loaded = co_await rt::run_blocking(std::move(job));
    co_return loaded;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return fail("load_full_search_index join: {}", failure);
}

namespace detail {

void write_key(std::string& out, std::string_view key, bool first_key) {
  if (!first_key) out += ',';
  json::write_string(out, key);
  out += ':';
}

}  // namespace detail
}  // namespace velk::search::full
