#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "search/full/index.hpp"
#include "search/window/dir_guard.hpp"

// "full-index-log.jsonl", the documents indexed since "full-index.json" was last written, one line
// each: its replay, its writer and its compaction into the file. Everything here that touches the
// files holds the directory's guard (search/window/dir_guard.hpp) while it does, and writes
// nothing through a retired one; a null guard argument means the table's guard of the directory.
namespace velk::search::full {

// Replays the text of "full-index-log.jsonl" into `index`, line by line in file order (lines cut
// as twig::split_lines cuts them), with read_fsi_log_line() and replay_fsi_log_line(). Returns
// the number of lines that counted.
std::uint64_t replay_fsi_log_text(FullSearchIndex& index, std::string_view log_text);

// Appends one line per record of `docs` (fsi_log_line(), each with its own clock reading) to
// "full-index-log.jsonl" in `core_dir` with a single fs::append_file_fsync, synced when
// envcfg::strict_fsync(), under the directory's guard. An empty list: 0 at once, nothing touched.
// On success `docs` is emptied and the number of lines is returned; on failure the append's text
// is returned unchanged and `docs` is left as it was. A retired guard: `docs` is emptied (its
// core is deleted) and 0 returned, nothing written. The caller keeps `docs` alive and unchanged by
// anyone else until this completes: from the call until the append, a full-index load of the
// directory counts them. Logs nothing.
boost::asio::awaitable<Result<std::uint64_t>> append_fsi_log(
    std::filesystem::path core_dir, std::vector<FsiDoc>& docs,
    window::dir_guard::DirGuard guard = {});

// What one compaction did.
struct CompactionCounts {
  std::uint64_t applied = 0;  // log lines that added a document
  std::uint64_t skipped = 0;  // log lines whose doc id was already known
  std::uint64_t total_docs = 0;

  friend bool operator==(const CompactionCounts&, const CompactionCounts&) = default;
};

// The merged index of a compaction and what it wrote besides.
struct Compacted {
  FullSearchIndex index;  // idf recomputed for every term, avg_doc_length the mean of doc_lengths
  std::uint64_t last_doc_id = 0;
  CompactionCounts counts;
  // The doc ids of the applied lines, ascending.
  std::vector<window::DocId> folded;
};

// The merge of a compaction, pure. `base` (the text of "full-index.json", none when missing) is
// read leniently, element by element; a base that does not parse, is not an object, or whose
// stripSemantics is not "v3" counts as empty. Each line of `log` is then applied with the replay's
// rule (replay_fsi_log_line()).
[[nodiscard]] Compacted compact_texts(std::optional<std::string_view> base,
                                      std::optional<std::string_view> log);

// The bytes a compaction writes: keys in byte order (avgDocLength, docLengths, docLocations, idf,
// inverted, lastDocId, persistedAt, stripSemantics "v3", tenantId "", totalDocs, version).
[[nodiscard]] std::string render_compacted(const Compacted& compacted,
                                           std::string_view program_version,
                                           std::string_view persisted_at);

// Folds "full-index-log.jsonl" of `core_dir` into its "full-index.json" under the directory's
// guard, so no line appended meanwhile is lost: compact_texts() of both files, written with
// fs::atomic_write_json, then the log emptied (a failure of that step ignored). The folded doc
// ids are remembered for the directory until a persist writes the file whole again. Logs
// "[FSI-DISK] Compacted log: {} applied, {} skipped, {} total docs" (info,
// velk_core::search::index_disk). A retired guard: nothing written, zero counts. Failures: "compact
// read base: {}", "compact read log: {}" and fs::atomic_write_json's texts; no file is changed by a
// failure before the write.
boost::asio::awaitable<Result<CompactionCounts>> compact_fsi_log(
    std::filesystem::path core_dir, window::dir_guard::DirGuard guard = {});

}  // namespace velk::search::full
