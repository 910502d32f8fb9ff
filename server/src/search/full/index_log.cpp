/*
 * Turns freshly indexed documents into log lines, replays such lines into an in-memory index, and
 * folds the log into the base file. Appending and compacting both take the directory's guard and
 * look at its retired flag before they touch a file. Compaction runs its reads, the merge and the
 * rendering as one blocking job, then replaces the base and only afterwards empties the log. The
 * per-directory records behind dir_records() carry two things between these calls and a load: the
 * documents of appends still under way and the ids already folded.
 */
#include "search/full/index_log.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "envcfg/envcfg.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "search/full/decode.hpp"
#include "search/full/file_internal.hpp"
#include "search/full/persist.hpp"
#include "search/text/text.hpp"
#include "search/window/index_disk.hpp"
#include "state/tenant_state.hpp"
#include "twig/twig.hpp"

namespace velk::search::full {
namespace {

using detail::dir_records;
using detail::DirRecord;
using detail::last_doc_id_value;
using detail::write_key;
namespace stdfs = std::filesystem;
using window::DiskDocLocation;
using window::DocId;

// The base read element by element: what is not in the expected form is passed over.
void read_lenient_base(const json::Value& doc, Compacted& out) {
  FullSearchIndex& index = out.index;
  if (const auto it = doc.find("inverted"); it != doc.end() && it->is_array()) {
    for (const json::Value& entry : *it) {
      if (!entry.is_array() || entry.empty() || !entry[0].is_string()) continue;
      window::Postings ids;
      if (entry.size() > 1 && entry[1].is_array()) {
        for (const json::Value& id : entry[1]) {
          if (const auto n = whole_number(id)) ids.push_back(*n);
        }
      }
      // Sorting brings repeats together for unique(), and repeats have to go because the merge
      // later takes ids.size() as the number of documents holding the term: [9, 3, 9] becomes [3,
      // 9] and weighs as two.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      index.inverted.insert_or_assign(entry[0].get<std::string>(), std::move(ids));
    }
  }
  if (const auto it = doc.find("docLengths"); it != doc.end() && it->is_array()) {
    for (const json::Value& entry : *it) {
      if (!entry.is_array() || entry.size() < 2) continue;
      const auto id = whole_number(entry[0]);
      const auto length = whole_number(entry[1]);
      if (id && length) index.doc_lengths.insert_or_assign(*id, *length);
    }
  }
  if (const auto it = doc.find("docLocations"); it != doc.end() && it->is_array()) {
    for (const json::Value& entry : *it) {
      if (!entry.is_array() || entry.size() < 2 || !entry[1].is_object()) continue;
      const auto id = whole_number(entry[0]);
      const auto twig_id = whole_member(entry[1], "twigId");
      const auto twig_pos = whole_member(entry[1], "twigPos");
      if (id && twig_id && twig_pos) {
        index.doc_locations.insert_or_assign(*id, window::DiskDocLocation{*twig_id, *twig_pos});
      }
    }
  }
  index.total_docs = whole_member(doc, "totalDocs").value_or(0);
  out.last_doc_id = whole_member(doc, "lastDocId").value_or(0);
}

// The type is checked before get_ref, which throws on a value that is not a string; a missing
// label counts as another generation.
bool is_current_generation(const json::Value& doc) {
  const auto it = doc.find("stripSemantics");
  return it != doc.end() && it->is_string() &&
         it->get_ref<const std::string&>() == text::kStripSemantics;
}

constexpr auto disk_logger = &velk::log::logger<"velk_core::search::index_disk">;

// The registration of one append's documents with its directory's record.
class Appending {
 public:
  // The body uses guard_ because the parameter has been moved from by then. The record keeps a
  // bare pointer to the caller's list, so the list must outlive the registration.
  Appending(window::dir_guard::DirGuard guard, const std::vector<FsiDoc>& docs)
      : guard_(std::move(guard)), docs_(&docs) {
    dir_records().with(guard_, [this](DirRecord& r) { r.appending.push_back(docs_); });
  }
  Appending(const Appending&) = delete;
  Appending& operator=(const Appending&) = delete;
  // Covers exits that never reach an explicit withdraw(), such as an exception during the wait for
  // the lock.
  ~Appending() { withdraw(); }

  // Before the documents change and before the guard is released.
  void withdraw() {
    if (docs_ == nullptr) return;
    dir_records().with(guard_, [this](DirRecord& r) { std::erase(r.appending, docs_); });
    docs_ = nullptr;
  }

 private:
  window::dir_guard::DirGuard guard_;
  const std::vector<FsiDoc>* docs_;
};

}  // namespace

std::uint64_t replay_fsi_log_text(FullSearchIndex& index, std::string_view log_text) {
  std::uint64_t counted = 0;
  for (const std::string_view line : twig::split_lines(log_text)) {
    const std::optional<FsiLogLine> parsed = read_fsi_log_line(line);
    if (parsed && replay_fsi_log_line(index, *parsed)) ++counted;
  }
  return counted;
}

Compacted compact_texts(std::optional<std::string_view> base, std::optional<std::string_view> log) {
  Compacted out;
  if (base) {
    // A well-formed base decodes in one pass without a value tree; only one that the strict
    // decoder refuses is read the slow, forgiving way.
    Result<full::FullIndexFile> strict = full::decode_full_index_file(*base);
    if (strict) {
      // A base that decodes but carries another label is not tried again leniently: the result
      // starts empty and is built from the log alone.
      if (strict->strip_semantics == text::kStripSemantics) {
        out.index = std::move(strict->index);
        // A negative id becomes 0. Cast directly, -1 would turn into 18446744073709551615, and the
        // max() below could never leave it.
        out.last_doc_id =
            strict->last_doc_id < 0 ? 0 : static_cast<std::uint64_t>(strict->last_doc_id);
      }
    } else {
      Result<json::Value> doc = json::parse(*base);
      if (doc && doc->is_object() && is_current_generation(*doc)) read_lenient_base(*doc, out);
    }
  }
  if (log) {
    for (const std::string_view line : twig::split_lines(*log)) {
      const std::optional<full::FsiLogLine> parsed = full::read_fsi_log_line(line);
      if (!parsed) continue;
      // With 5, 6, 5 and a docLength on each line, the second 5 is skipped: two applied, one
      // skipped. Only applied lines move last_doc_id, and max() keeps it from falling when ids
      // arrive out of order.
      if (full::replay_fsi_log_line(out.index, *parsed)) {
        ++out.counts.applied;
        out.folded.push_back(parsed->doc_id);
        out.last_doc_id = std::max(out.last_doc_id, parsed->doc_id);
      } else {
        ++out.counts.skipped;
      }
    }
  }
  // The same id can be applied twice when its first line has no docLength, so 5, 6, 5 may arrive
  // here and leaves as 5, 6. compact_fsi_log() needs the ascending order for its set_union.
  std::sort(out.folded.begin(), out.folded.end());
  out.folded.erase(std::unique(out.folded.begin(), out.folded.end()), out.folded.end());
  FullSearchIndex& index = out.index;
  // The weights depend on total_docs, so terms the log never mentioned change too and the base's
  // values cannot be kept.
  index.idf.clear();
  for (const auto& [term, ids] : index.inverted) {
    index.idf.emplace(term, window::idf_weight(index.total_docs, ids.size()));
  }
  double sum = 0.0;
  for (const auto& [doc, length] : index.doc_lengths) sum += static_cast<double>(length);
  // The divisor is the number of known lengths, which can be smaller than total_docs: a total of
  // 12 with three lengths of 1 still averages 1.0. No lengths give 0.0 instead of a division by
  // zero.
  index.avg_doc_length =
      index.doc_lengths.empty() ? 0.0 : sum / static_cast<double>(index.doc_lengths.size());
  out.counts.total_docs = index.total_docs;
  return out;
}

std::string render_compacted(const Compacted& compacted, std::string_view program_version,
                             std::string_view persisted_at) {
  const FullSearchIndex& index = compacted.index;
  std::string out;
  out.reserve(256 + index.inverted.size() * 24 + index.doc_lengths.size() * 48);
  out += '{';
  window::write_avg_doc_length(out, index.avg_doc_length, true);
  window::write_doc_lengths(out, index.doc_lengths, false);
  window::write_doc_locations(out, index.doc_locations, false);
  window::write_idf(out, index.idf, false);
  window::write_inverted(out, index.inverted, false);
  write_key(out, "lastDocId", false);
  // The decoder holds this id as a signed number, so the largest unsigned id is written as
  // 9223372036854775807.
  json::write_integer(out, last_doc_id_value(compacted.last_doc_id));
  write_key(out, "persistedAt", false);
  json::write_string(out, persisted_at);
  write_key(out, "stripSemantics", false);
  json::write_string(out, text::kStripSemantics);
  write_key(out, "tenantId", false);
  json::write_string(out, "");
  write_key(out, "totalDocs", false);
  json::write_integer(out, index.total_docs);
  write_key(out, "version", false);
  std::string version(program_version);
  version += full::kFullIndexVersionSuffix;
  json::write_string(out, version);
  out += '}';
  return out;
}

boost::asio::awaitable<Result<std::uint64_t>> append_fsi_log(stdfs::path core_dir,
                                                             std::vector<FsiDoc>& docs,
                                                             window::dir_guard::DirGuard guard) {
  if (docs.empty()) co_return std::uint64_t{0};
  guard = window::dir_guard::guard_or_lookup(std::move(guard), core_dir);
  // Known to a load that takes the guard first, from before the wait for it until the append
  // is over (under the guard).
  Appending appending(guard, docs);
  // The text is rendered before the wait, which keeps the locked stretch down to the write; the
  // timestamps therefore predate the lock.
  std::string lines;
  for (const FsiDoc& doc : docs) {
    full::write_fsi_log_entry(lines, doc, full::fsi_log_timestamp_ms());
    lines += '\n';
  }
  window::dir_guard::DirLock::Guard dir = co_await guard->lock();
  // Checked only once the lock is held, since the directory may be retired during the wait.
  if (dir->retired) {
    appending.withdraw();
    docs.clear();
    co_return std::uint64_t{0};
  }
  Status appended = co_await fs::append_file_fsync(core_dir / full::kFullIndexLogFileName,
                                                   std::move(lines), envcfg::strict_fsync());
  // Withdrawn on success and failure alike while the lock is still held. The next holder then
  // finds the documents in the log and not also in the record, and clear() cannot empty a list
  // that appending_lines() would still walk.
  appending.withdraw();
  if (!appended) co_return fail(std::move(appended.error()));
  const std::uint64_t written = docs.size();
  docs.clear();
  co_return written;
}

boost::asio::awaitable<Result<CompactionCounts>> compact_fsi_log(
    stdfs::path core_dir, window::dir_guard::DirGuard guard) {
  guard = window::dir_guard::guard_or_lookup(std::move(guard), core_dir);
  // Held until the coroutine returns, so no append can land between reading the log and emptying
  // it.
  window::dir_guard::DirLock::Guard dir = co_await guard->lock();
  if (dir->retired) co_return CompactionCounts{};

  const stdfs::path base_path = core_dir / full::kFullIndexFileName;
  const stdfs::path log_path = core_dir / full::kFullIndexLogFileName;
  struct Made {
    CompactionCounts counts;
    std::string bytes;
    std::vector<window::DocId> folded;
  };
  auto work = [base_path, log_path]() -> Result<Made> {
    Result<std::optional<std::string>> base = fs::read_file_if_exists(base_path);
    if (!base) return fail("compact read base: {}", base.error().text);
    Result<std::optional<std::string>> log = fs::read_file_if_exists(log_path);
    if (!log) return fail("compact read log: {}", log.error().text);
    // A log that is not valid text stops the compaction here, since going on would end with the
    // log emptied.
    if (*log && !velk::text::is_valid_utf8(**log)) {
      return fail("compact read log: file is not valid UTF-8");
    }
    std::optional<std::string_view> base_text;
    if (*base) base_text = **base;
    std::optional<std::string_view> log_text;
    if (*log) log_text = **log;
    Compacted compacted = compact_texts(base_text, log_text);
    std::string bytes = render_compacted(compacted, kPackageVersion, timeutil::now_rfc3339());
    return Made{compacted.counts, std::move(bytes), std::move(compacted.folded)};
  };
  Result<Made> made = co_await rt::run_blocking(std::move(work));
  if (!made) co_return fail(std::move(made.error()));
  const CompactionCounts counts = made->counts;
  // The base goes first. A stop between the two writes leaves the documents in both files; the
  // other order would leave them in neither.
  Status written = co_await fs::atomic_write_json(base_path, std::move(made->bytes));
  if (!written) co_return fail(std::move(written.error()));
  dir_records().with(guard, [&made](DirRecord& r) {
    std::vector<window::DocId> both;
    both.reserve(r.folded.size() + made->folded.size());
    // Both inputs must be ascending: {3, 5} and {4, 5} give {3, 4, 5}.
    std::set_union(r.folded.begin(), r.folded.end(), made->folded.begin(), made->folded.end(),
                   std::back_inserter(both));
    r.folded = std::move(both);
  });
  // If this fails, the old lines stay, and a later replay skips those whose ids the base now
  // knows.
  Status emptied = co_await fs::write_file_fsync(log_path, std::string(), false);
  (void)emptied;
  disk_logger()->info("[FSI-DISK] Compacted log: {} applied, {} skipped, {} total docs",
                      counts.applied, counts.skipped, counts.total_docs);
  co_return counts;
}

namespace detail {

// Allocated once and not deleted, so the records remain usable while other static objects are
// destroyed at exit.
DirRecords& dir_records() {
  static DirRecords* const records = new DirRecords;
  return *records;
}

// The documents of the appends waiting for `guard`, as the log lines they are about to become.
std::vector<FsiLogLine> appending_lines(const window::dir_guard::DirGuard& guard) {
  std::vector<FsiLogLine> lines;
  dir_records().with(guard, [&](DirRecord& record) {
    for (const std::vector<FsiDoc>* docs : record.appending) {
      for (const FsiDoc& doc : *docs) {
        lines.push_back(FsiLogLine{.doc_id = doc.doc_id,
                                   .doc_length = doc.doc_length,
                                   .location = window::DiskDocLocation{doc.twig_id, doc.twig_pos},
                                   .tokens = doc.tokens});
      }
    }
  });
  return lines;
}

std::vector<window::DocId> folded_ids(const window::dir_guard::DirGuard& guard) {
  std::vector<window::DocId> ids;
  dir_records().with(guard, [&](DirRecord& record) { ids = record.folded; });
  return ids;
}

}  // namespace detail
}  // namespace velk::search::full
