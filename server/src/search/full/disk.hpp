#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "search/full/file.hpp"
#include "search/full/index.hpp"
#include "search/window/dir_guard.hpp"

// "full-index.json": the saved full search index of a core, so that a reloaded or evicted core
// reads its index back instead of tokenizing every twig file again, and its append log
// "full-index-log.jsonl", which records the documents indexed since. Everything here that touches
// the files holds the directory's guard (search/window/dir_guard.hpp) while it does, and writes
// nothing through a retired one; a null guard argument means the table's guard of the directory.
namespace velk::search::full {

// Appended to the program version in the "version" key.
inline constexpr std::string_view kFullIndexVersionSuffix = "-fullindex-v2";

// The values the file records besides the index's own maps.
struct FullIndexFileFields {
  std::string_view program_version;
  std::string_view tenant_id;
  // RFC 3339 UTC text with "+00:00" (timeutil::now_rfc3339()).
  std::string_view persisted_at;
};

// The bytes of "full-index.json" for `index`: one compact object with the keys version,
// stripSemantics ("v3"), tenantId, persistedAt, totalDocs, avgDocLength, lastDocId (totalDocs - 1,
// 0 for none, at most 2^63 - 1), inverted, docLengths, docLocations
// ([[id,{"twigId":n,"twigPos":n}],...]) and idf, in that order, entries ascending as in
// "index.json". Cannot fail.
[[nodiscard]] std::string render_full_index_file(const FullSearchIndex& index,
                                                 const FullIndexFileFields& fields);

// The decoded document: the index it describes and the generation of its tokens.
struct FullIndexFile {
  // The empty text when the key is absent.
  std::string strip_semantics;
  FullSearchIndex index;
  // Checked, kept for the compaction; the load ignores it.
  std::int64_t last_doc_id = 0;
};

// Decodes the text of "full-index.json" strictly in one pass, straight into the maps (no value
// tree: the file can be hundreds of MB). One JSON object (white space around it allowed, keys in
// any order, unknown keys skipped); every key but stripSemantics required; version, tenantId and
// persistedAt are checked but not kept. Within a list a later entry for the same term
// or id replaces an earlier one; the ids of one term are sorted and repeats dropped. Failure
// texts: the JSON reader's syntax texts ("trailing characters at line 1 column 3", ...), and
//   "expected struct FullIndexDiskV2, found {kind}"
//   "missing field `{key}` of struct FullIndexDiskV2"
//   "duplicate field `{key}` of struct FullIndexDiskV2"
//   "{key}: expected {type}, found {kind}"
//   "{key}[{i}]: expected a pair, found {kind}"  ([term, ids] or [id, value]; {kind} "an array of
//       {n}" for a list of another length)
//   "{key}[{i}]: expected {type}, found {kind}"  (a pair's element)
//   "docLocations[{i}]: expected struct DiskDocLocation, found {kind}"
//   "docLocations[{i}]: missing field `{twigId|twigPos}` of struct DiskDocLocation"
//   "docLocations[{i}]: duplicate field `{twigId|twigPos}` of struct DiskDocLocation"
// where {type} is "a string", "an unsigned integer", "a signed 64-bit integer", "a number" or "an
// array", and {kind} one of "null", "a boolean", "a string", "an array", "an object", "an
// unsigned integer", "a negative integer", "a floating-point number".
[[nodiscard]] Result<FullIndexFile> decode_full_index_file(std::string_view text);

namespace detail {
// The two decoders behind decode_full_index_file(), each alone, for tests that hold them to one
// answer. decode_one_pass: the one-pass reader over `text` (0: held whole; else handed out
// `piece` bytes at a time, 65 at least, as a file is read), nothing where it gives up.
// decode_strict: the validating decoder that words every refusal.
[[nodiscard]] std::optional<FullIndexFile> decode_one_pass(std::string_view text,
                                                           std::size_t piece);
[[nodiscard]] Result<FullIndexFile> decode_strict(std::string_view text);
}  // namespace detail

// Replays the text of "full-index-log.jsonl" into `index`, line by line in file order (lines cut
// as twig::split_lines cuts them), with read_fsi_log_line() and replay_fsi_log_line(). Returns
// the number of lines that counted.
std::uint64_t replay_fsi_log_text(FullSearchIndex& index, std::string_view log_text);

// Reads "full-index.json" at `index_path` and replays "full-index-log.jsonl" at `log_path` over
// it. The file is read in pieces and decoded in one pass as decode_full_index_file() decodes it,
// the whole text only for one that pass does not take (to word what is wrong with it). Nothing when
// the file's stripSemantics is not exactly "v3" (logged "[index] discarding legacy full index
// (stripSemantics={}) — rebuild with v3 semantics", info, velk_core::search::index; the shared sink
// escapes control characters) or its inverted list is empty (no log line). A log that is missing or
// cannot be read is skipped. Failures: "load_full_search_index read: {error}",
// "load_full_search_index parse: {decoder's text}". Blocking; takes no lock (load_full_index_async
// holds the guard).
[[nodiscard]] Result<std::optional<FullSearchIndex>> load_full_search_index(
    const std::filesystem::path& index_path, const std::filesystem::path& log_path);

// ---- On the runtime (call from a task of an rt::Runtime) ----

// Writes `index`, with the documents of `pending` it lacks added to a copy (add_full_documents),
// to "full-index.json" in `core_dir` in place (fs::write_file_fsync, synced when
// envcfg::strict_fsync()), then empties "full-index-log.jsonl", creating it when missing, unless
// the log lists doc ids the written index lacks: then the log is replaced by exactly those of its
// lines (documents appended while the index was shared stay recorded). The written index holds a
// doc id when it has its length or, for a document replayed from a line without docLength, its
// location. Documents that a compaction in this process folded into the
// file since it was last written, and that the index lacks, are read from the file and written
// with it (the index was behind the file; the written bytes are then those of that union). The
// bytes are made on the calling task before the guard is taken; the file work runs on the
// blocking pool under it. A
// retired guard: success, nothing written. Failures: fs::write_file_fsync's texts, after which
// the log is untouched (rendering cannot fail). A failure of the log step is ignored. Logs
// nothing. `locked`, when given, is `guard` locked by the caller already (its try_lock), which
// stays the caller's: the write runs under it instead of waiting for the guard.
boost::asio::awaitable<Status> persist_full_search_index(
    std::filesystem::path core_dir, std::string core_id, FullIndexSnapshot index,
    std::vector<FsiDoc> pending = {}, window::dir_guard::DirGuard guard = {},
    const window::dir_guard::DirLock::Guard* locked = nullptr);

// Nothing at once, without the blocking pool or the guard, when "full-index.json" in `core_dir`
// does not exist; otherwise load_full_search_index() on the blocking pool under the guard, timed
// into the histogram materialize_blocking whatever the result. The documents of appends
// (full::append_fsi_log) that wait for the guard are replayed into a loaded index after the
// log, as the lines they are about to become. Failures: those of
// load_full_search_index, and "load_full_search_index join: {}" when the job ends abnormally.
boost::asio::awaitable<Result<std::optional<FullSearchIndex>>> load_full_index_async(
    std::filesystem::path core_dir, window::dir_guard::DirGuard guard = {});

}  // namespace velk::search::full

// The writer of "full-index-log.jsonl" and its compaction into "full-index.json".
namespace velk::search::full {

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
