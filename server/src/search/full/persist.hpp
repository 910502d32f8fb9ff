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
// reads its index back instead of tokenizing every twig file again, with the documents indexed
// since replayed from its log (search/full/index_log.hpp). Everything here that touches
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
