#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "search/window/dir_guard.hpp"
#include "search/window/doc_table.hpp"
#include "search/window/index.hpp"
#include "search/window/types.hpp"

// "index.json": the saved window index of a core, so that a reloaded core can reuse the
// tokenized window instead of indexing every window message again. One compact JSON object with
// the keys version, stripSemantics, tenantId, persistedAt, lastIndexedDocId, indexStartIdx,
// indexWindowDays, totalDocs, avgDocLength, inverted, docLengths, idf, in that order. Entries
// are written in ascending key order (terms by bytes, ids numerically), so one index always
// gives the same bytes; readers accept any order.
namespace velk::search::window {

inline constexpr std::string_view kIndexFileName = "index.json";
// Appended to the program version in the "version" key.
inline constexpr std::string_view kIndexVersionSuffix = "-index-v1";

// The shared field writers of both index files. Each appends `,` (unless `first_key`), the
// quoted key, `:` and the value, without any white space: "inverted" as [[term,[id,...]],...],
// "docLengths" as [[id,length],...], "docLocations" as [[id,{"twigId":n,"twigPos":n}],...],
// "idf" as [[term,weight],...], "avgDocLength" as one number. Numbers in the shortest
// round-trip form; NaN and infinities as null.
void write_inverted(std::string& out, const Inverted& inverted, bool first_key);
void write_doc_lengths(std::string& out, const DocLengths& doc_lengths, bool first_key);
void write_doc_lengths(std::string& out, const FullDocLengths& doc_lengths, bool first_key);
void write_doc_locations(std::string& out, const DocLocations& locations, bool first_key);
void write_idf(std::string& out, const IdfMap& idf, bool first_key);
void write_avg_doc_length(std::string& out, double avg_doc_length, bool first_key);

// The values of the core that the file records besides the index's own maps, as they were when
// the persist was scheduled.
struct IndexFileFields {
  std::string_view program_version;
  std::string_view tenant_id;
  // RFC 3339 UTC text with "+00:00" (timeutil::now_rfc3339()).
  std::string_view persisted_at;
  std::uint64_t index_start = 0;
  std::uint64_t window_message_count = 0;
  std::uint32_t window_days = 0;
};

// The bytes of "index.json" for `index`. Cannot fail.
[[nodiscard]] std::string render_index_file(const WindowIndex& index,
                                            const IndexFileFields& fields);

// Decodes the text of "index.json" strictly: one JSON object (white space around allowed, keys
// in any order, unknown keys skipped); every key but stripSemantics required; a key given twice,
// a value of the wrong type (negative or fractional where an unsigned integer is required, null
// where a number is, indexWindowDays above 4294967295, a list entry that is not a pair), trailing
// characters or an empty text fail. Within the lists a term or id given twice keeps its last
// entry; the ids of one term are sorted and repeats dropped. stripSemantics and emptiness are
// not judged here.
[[nodiscard]] Result<PersistedIndex> decode_index_file(std::string_view text);

// decode_index_file() and then the usability rules: nothing unless the text decodes, its
// stripSemantics is exactly "v3" and inverted has at least one term. The version text and the
// tenant id are not examined.
[[nodiscard]] std::optional<PersistedIndex> usable_index_file(std::string_view text);

// Reads "index.json" in `core_dir` and answers usable_index_file() of it; nothing when the file
// is missing, not a regular file or unreadable. Blocking: runs on the blocking pool. Logs
// nothing.
[[nodiscard]] std::optional<PersistedIndex> load_search_index(
    const std::filesystem::path& core_dir);

// Reuses a loaded document for the current window, whose first document is `index_start` and
// whose contents are `window_contents` in window order. Nothing when the document does not fit:
// `index_start` below the document's indexStartIdx, or its lastIndexedDocId outside
// 0 .. index_start + window_contents.size() - 1. Otherwise: the index takes the document's maps
// (less terms listed without documents), totalDocs and avgDocLength, drops the documents below
// `index_start` with
// remove_window_documents(), adds the window contents whose doc id lies after lastIndexedDocId
// with add_window_document(), and recompute_document_stats(). The trigram maps are left empty.
// (Checking that `index_start` agrees with the core's message count is the caller's part.)
[[nodiscard]] std::optional<WindowIndex> extend_persisted_index(
    PersistedIndex document, DocId index_start, std::span<const std::string_view> window_contents);

// ---- On the runtime (call from a task of an rt::Runtime) ----

// Writes "index.json" in `core_dir` for `index` with `index_start`, `window_message_count` and
// `window_days` (the core's values when the persist was scheduled), `core_id`, the program
// version and the current time, through fs::atomic_write_json. The bytes are made on the calling
// task; only the file work goes to the blocking pool. Succeeds without writing anything when
// the index has no terms (an existing file stays). Failure: fs::atomic_write_json's error text.
// Takes no lock: `index` is the caller's own snapshot.
boost::asio::awaitable<Status> persist_search_index(std::filesystem::path core_dir,
                                                    std::string core_id, WindowIndexSnapshot index,
                                                    std::uint64_t index_start,
                                                    std::uint64_t window_message_count,
                                                    std::uint32_t window_days);

// The window-persist task: spawns a task on `executor` that awaits persist_search_index() with
// these values under `guard` (the directory's guard as it was when the persist was scheduled;
// null: looked up when the task runs) and drops its result; a retired guard writes nothing. A
// failure is logged "[index] Window index persist failed for {core id}: {error}" (warn,
// velk_core::search::index_disk). Returns at once.
void spawn_window_persist(boost::asio::any_io_executor executor, std::filesystem::path core_dir,
                          std::string core_id, WindowIndexSnapshot index, std::uint64_t index_start,
                          std::uint64_t window_message_count, std::uint32_t window_days,
                          window::dir_guard::DirGuard guard = {});

// Runs load_search_index(core_dir) once on the blocking pool and yields its answer. The caller
// holds no core lock while awaiting it.
boost::asio::awaitable<std::optional<PersistedIndex>> load_search_index_task(
    std::filesystem::path core_dir);

}  // namespace velk::search::window
