#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "search/full/types.hpp"
#include "search/window/doc_table.hpp"
#include "search/window/index.hpp"

namespace velk::rt {
class AsyncSemaphore;
}  // namespace velk::rt

// The full search index: a core's inverted index over every message in its twig files, not only
// the window, recording where each document lives so that a hit can be read back from its twig.
// It shares the window index's term, posting and weight types (ordered maps, postings ascending
// without repeats), so nothing built from it depends on hash order; its per-document tables are
// sorted arrays (search/window/doc_table.hpp), ascending by doc id as well.
//
// Sharing: the index has no lock and no copy-on-write. The core keeps a FullIndexHandle; readers
// take a FullIndexSnapshot (a copy of the handle). The append path changes the index in place
// only while the core's handle is its only reference; either way a new document waits as an
// FsiDoc record in the core's pending list and reaches "full-index-log.jsonl" through the flush,
// so that the saved file and its log hold what the resident index holds.
// Nobody keeps a std::weak_ptr to an index: the sole-reference test cannot see one.
namespace velk::search::full {

// A default-constructed index is the empty one: four empty maps, no documents, average 0.0.
struct FullSearchIndex {
  // term -> documents holding it.
  window::Inverted inverted;
  // document -> number of its tokens, repetitions counted.
  window::FullDocLengths doc_lengths;
  // document -> where its message is stored.
  window::DocLocations doc_locations;
  // term -> idf as computed when a document holding the term was last added.
  window::IdfMap idf;
  // Number of documents added (a count, not the size of doc_lengths).
  std::uint64_t total_docs = 0;
  // Mean of doc_lengths as last computed; add_full_document() leaves it alone.
  double avg_doc_length = 0.0;

  friend bool operator==(const FullSearchIndex&, const FullSearchIndex&) = default;
};

// The core's handle (Core::full_index; null while no index is resident).
using FullIndexHandle = std::shared_ptr<FullSearchIndex>;
// A reader's reference; counted by the sole-reference test like any other handle.
using FullIndexSnapshot = std::shared_ptr<const FullSearchIndex>;

// A new empty index in a new handle.
[[nodiscard]] FullIndexHandle new_full_index();

// True when `handle` is non-null and no other handle or snapshot of its index exists. After a
// true answer the caller may change the index: every former holder's use of it happened before.
// Only meaningful under the core's write lock, which keeps new references from appearing.
[[nodiscard]] bool is_sole_reference(const FullIndexHandle& handle) noexcept;

// One document waiting in a core's pending list (Core::pending_fsi_docs) for the log. It holds
// the tokens only, never the content.
struct FsiDoc {
  // In text order, repetitions kept.
  std::vector<std::string> tokens;
  window::DocId doc_id = 0;
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  // Number of entries of `tokens` when queued by the append path.
  std::uint64_t doc_length = 0;

  friend bool operator==(const FsiDoc&, const FsiDoc&) = default;
};

// The most documents a core's pending list holds. It is emptied only by a flush to the log, so a
// core whose flushes fail or do not come would otherwise keep the tokens of every message; past
// this many the full index is rebuilt from the twig files instead, when it is next needed.
inline constexpr std::size_t kMaxPendingFsiDocs = 50'000;

// Adds one message to an index the caller may change. Nothing changes when the content (the
// empty text included) yields no token (text::document_tokens()), or when doc_lengths already holds
// doc_id. Otherwise total_docs grows by one, doc_lengths[doc_id] becomes the token count and
// doc_locations[doc_id] the twig place, doc_id joins the postings of every token, and each
// distinct token gets idf_weight(total_docs, its document count). avg_doc_length is not
// recomputed.
void add_full_document(FullSearchIndex& index, std::string_view content, window::DocId doc_id,
                       std::uint64_t twig_id, std::uint64_t twig_pos);
// The same for a content whose text::document_tokens() the caller already holds.
void add_full_document(FullSearchIndex& index, std::span<const std::string> tokens,
                       window::DocId doc_id, std::uint64_t twig_id, std::uint64_t twig_pos);

// Adds the pending documents the index does not hold yet, in list order: a record with no
// tokens, or whose doc_id doc_lengths already holds, is skipped. An added record raises
// total_docs by one, sets doc_lengths to its stated doc_length (not recounted) and its location,
// joins the postings of each token, and refreshes the idf of its distinct tokens with the count
// after it. When at least one was added, avg_doc_length becomes the mean of all doc_lengths;
// otherwise it stays. Meant for a private copy of a resident index.
void add_full_documents(FullSearchIndex& index, std::span<const FsiDoc> docs);

// The cap of pending_fsi_docs and logged_fsi_docs together, for whoever is about to add `count`
// documents to them, under the core's write lock. With fsi_stale set: false, nothing changes (a
// stale index is rebuilt from the twig files, so no document is needed). When the lists would
// then hold more than kMaxPendingFsiDocs: false, and the index is marked stale: both lists
// emptied (their memory released), the core's handle of the full index dropped,
// fsi_log_pending cleared and fsi_stale set. Otherwise true, nothing changed. Never fails.
[[nodiscard]] bool admit_pending_fsi_docs(CoreIndexes& indexes, std::size_t count);

// The documents the resident full index may lack: logged_fsi_docs, then pending_fsi_docs.
[[nodiscard]] std::size_t unindexed_fsi_doc_count(const CoreIndexes& indexes) noexcept;
// How many of `docs` add_full_documents() would add to `index` (none: to an empty index): those
// with tokens whose doc id the index does not hold. The append path queues for the log what it
// adds to an index it alone holds, so the lists' length overstates what the index lacks.
[[nodiscard]] std::size_t lacked_fsi_doc_count(const FullSearchIndex* index,
                                               std::span<const FsiDoc> docs) noexcept;
// The same over logged_fsi_docs and pending_fsi_docs (a document is in one of them at most).
[[nodiscard]] std::size_t lacked_fsi_doc_count(const FullSearchIndex* index,
                                               const CoreIndexes& indexes) noexcept;
// add_full_documents() of logged_fsi_docs and then of pending_fsi_docs into `index`.
void add_unindexed_fsi_docs(FullSearchIndex& index, const CoreIndexes& indexes);
// Both lists in that order, copied.
[[nodiscard]] std::vector<FsiDoc> unindexed_fsi_docs(const CoreIndexes& indexes);

// Whether a flush keeps what it takes in logged_fsi_docs: fsi_stale clear, and a resident full
// index that lacks a document of `docs` with tokens, or none while fsi_materializing is alive.
[[nodiscard]] bool keeps_flushed_fsi_docs(const CoreIndexes& indexes, std::span<const FsiDoc> docs);

// After a flush appended `flushed` to the log, under the core's write lock: the documents of
// logged_fsi_docs and `flushed` that the resident full index lacks (all with tokens, while there
// is none and fsi_materializing is alive) become logged_fsi_docs, in that order, unless
// admit_pending_fsi_docs() refuses the new ones (the index is then stale). Otherwise, without a
// resident index or with fsi_stale set, logged_fsi_docs is emptied (its memory released): a
// load reads them from the log. Never fails.
void keep_logged_fsi_docs(CoreIndexes& indexes, std::vector<FsiDoc> flushed);

// After a flush failed to append `unwritten` (what it took of pending_fsi_docs), under the core's
// write lock: they go back in front of the documents queued since, fsi_log_pending set, unless
// admit_pending_fsi_docs() refuses them (the index is then stale, or marked so). Before that, when
// the lists would pass kMaxPendingFsiDocs with them, the documents of both that the resident full
// index holds (the append path added them in place) leave them and fsi_dirty is set: the index
// alone holds those now and is written whole when dropped, so that a log that cannot be written
// never costs a complete index. Never fails.
void requeue_unwritten_fsi_docs(CoreIndexes& indexes, std::vector<FsiDoc> unwritten);

// logged_fsi_docs without the documents the resident full index holds; without a resident index
// emptied (memory released) unless fsi_materializing is alive. For whoever installs or drops the
// index. Never fails.
void trim_logged_fsi_docs(CoreIndexes& indexes);

// The append path's hand-over of a new message (doc id = twig id * 2048 + twig position), under
// the core's write lock. With fsi_stale set: nothing changes. With a resident index of which the
// core's handle is the only reference: the documents of logged_fsi_docs added to it first (the
// list emptied), then, for a message with tokens, add_full_document() on it and the document
// queued as below, so that the log holds it too; only when the queue already holds
// kMaxPendingFsiDocs is fsi_dirty set instead (the index alone holds it). Otherwise, when
// admit_pending_fsi_docs() refuses one more document (pending_fsi_docs already holds
// kMaxPendingFsiDocs), the index is marked stale there and the message is left to the rebuild.
// Otherwise: a message with tokens is appended to pending_fsi_docs (doc_length = its token count)
// and fsi_log_pending is set; one without tokens changes nothing. Returns whether a document was
// queued: the core's state is then to be marked dirty, the pending documents being persisted with
// it. Never copies the index; never fails.
bool index_message_full(CoreIndexes& indexes, std::string_view content, window::DocId doc_id,
                        std::uint64_t twig_id, std::uint64_t twig_pos);
// The same for a content whose text::document_tokens() the caller hands over; a pending document
// keeps them without copying.
bool index_message_full(CoreIndexes& indexes, std::vector<std::string> tokens, window::DocId doc_id,
                        std::uint64_t twig_id, std::uint64_t twig_pos);

// ---------------------------------------------------------------------------------------------
// "full-index-log.jsonl": one line per FsiDoc queued since the full index was last saved.

inline constexpr std::string_view kFullIndexLogFileName = "full-index-log.jsonl";

// A JSON number that is a whole number at least 0 (a double such as 7.0 is not), else nothing;
// the member `key` of `object` read the same way, nothing when it is absent. The readers of the
// log, the saved file and the twig lines share this rule.
[[nodiscard]] std::optional<std::uint64_t> whole_number(const json::Value& value);
[[nodiscard]] std::optional<std::uint64_t> whole_member(const json::Value& object,
                                                        std::string_view key);

// The log line (FsiLogEntry) of `doc` built at `ts_ms`, appended to `out` as compact JSON with
// the keys docId, docLength, tokens, ts, twigId, twigPos (byte order), without a line feed:
// {"docId":5,"docLength":2,"tokens":["hund","galerie"],"ts":1700000000000,"twigId":0,"twigPos":5}
void write_fsi_log_entry(std::string& out, const FsiDoc& doc, std::uint64_t ts_ms);

// write_fsi_log_entry() of `doc` followed by one line feed.
[[nodiscard]] std::string fsi_log_line(const FsiDoc& doc, std::uint64_t ts_ms);

// The wall-clock time for "ts": milliseconds since the Unix epoch, 0 before it.
[[nodiscard]] std::uint64_t fsi_log_timestamp_ms();

// What a log line contributes, read loosely key by key. "Whole" below means a JSON integer
// without sign, fraction or exponent that fits 64 bits unsigned.
struct FsiLogLine {
  window::DocId doc_id = 0;
  // docLength when whole.
  std::optional<std::uint64_t> doc_length;
  // twigId and twigPos when both are whole.
  std::optional<window::DiskDocLocation> location;
  // The string elements of tokens, in order (repeats kept); empty when tokens is not an array.
  std::vector<std::string> tokens;

  friend bool operator==(const FsiLogLine&, const FsiLogLine&) = default;
};

// One line of the log (without its line break). Nothing for a line that is blank, is not one
// JSON value, is not an object, or has no whole docId (a string "7", -7, 7.0 or 7e0 are not).
// ts and unknown keys are ignored. Never fails.
[[nodiscard]] std::optional<FsiLogLine> read_fsi_log_line(std::string_view line);

// Replays one log line into an index, the merge rule shared by the load and the compaction:
// when doc_lengths already holds its doc id the line is skipped (false); otherwise it counts
// (true): total_docs grows by one, its doc_length and location are set when given, and the doc id
// joins the postings of each token (once however often the token repeats). idf and
// avg_doc_length are not touched, so a term only the log holds has no idf.
bool replay_fsi_log_line(FullSearchIndex& index, const FsiLogLine& line);

}  // namespace velk::search::full

// The twig-file passes behind the full index: the three line counts that core loading and the
// full-history recall use to judge how many documents an index should hold. Files are read on
// the blocking pool and contribute nothing when they cannot be read or are not valid UTF-8; the
// counts are sums over every valid twig file, read under the name the listing gave
// ("twig_7.jsonl" as well as "twig_000007.jsonl"). Nothing here fails; only a job that ends
// abnormally is logged.
namespace velk::search::full {

namespace stdfs = std::filesystem;

// How far a count pass classifies each line; each level includes the ones before it.
enum class LineDepth : std::uint8_t {
  kNonblank,   // lines with a character other than Unicode white space
  kJson,       // ... that are one JSON value (JSON white space around it allowed)
  kIndexable,  // ... that are an object whose "content" is a string yielding a token
};

// Counts by level; the levels beyond the pass's depth stay 0.
struct TwigLineCounts {
  std::uint64_t nonblank = 0;
  std::uint64_t json = 0;
  std::uint64_t indexable = 0;

  friend bool operator==(const TwigLineCounts&, const TwigLineCounts&) = default;
};

// The counts of one twig file's text, as the line reader yields its lines: cut at each line
// feed (a carriage return before it goes with the break), a last piece without a line feed
// counting when it is not empty.
[[nodiscard]] TwigLineCounts count_text_lines(std::string_view text, LineDepth depth);

// The paths of the entries of `twig_dir` whose name twig::is_twig_file() accepts, in directory
// order. Empty when the directory cannot be listed; a failing entry ends the list there.
// Blocking (one directory listing).
[[nodiscard]] std::vector<stdfs::path> list_twig_files(const stdfs::path& twig_dir);

// The counts of `files` summed; unreadable and non-UTF-8 files skipped. Blocking.
[[nodiscard]] TwigLineCounts count_files(std::span<const stdfs::path> files, LineDepth depth);

// The same two passes for a core load, which heals its confirmed count from them and so must
// never count a directory or file out of reach as one without lines. Blocking.
//
// list_twig_files, empty only when `twig_dir` does not exist; fails with twig::list_names' texts
// ("list {dir}: {error}", or the system's text when the listing fails mid-way).
[[nodiscard]] Result<std::vector<stdfs::path>> list_twig_files_checked(const stdfs::path& twig_dir);
// count_text_lines of one file; nullopt for a file that is gone or not UTF-8 (counted as nothing,
// as count_files does); fails with "read {path}: {error}" when it cannot be opened or read.
[[nodiscard]] Result<std::optional<TwigLineCounts>> count_file_checked(const stdfs::path& file,
                                                                       LineDepth depth);

// The blocking-pool jobs of the three counters, each owning its list of files.
[[nodiscard]] std::uint64_t count_nonblank_lines_task(std::vector<stdfs::path> files);
[[nodiscard]] std::uint64_t count_json_lines_task(std::vector<stdfs::path> files);
[[nodiscard]] std::uint64_t count_indexable_lines_task(std::vector<stdfs::path> files);

// ---- On the runtime (call from a task of an rt::Runtime) ----
// Each lists `twig_dir` on the calling task and counts on the blocking pool; a job that ends
// abnormally gives 0 and logs "[fsi-build] Twig line count of {twig_dir} failed: {error}" (warn,
// velk_core::search::full_index).

// Lines that are not blank.
boost::asio::awaitable<std::uint64_t> count_nonblank_lines(stdfs::path twig_dir);
// Non-blank lines that parse as one JSON value of any type.
boost::asio::awaitable<std::uint64_t> count_json_lines(stdfs::path twig_dir);
// Parsing lines that are objects whose non-empty string "content" yields at least one token:
// the number of documents a build over the same files adds.
boost::asio::awaitable<std::uint64_t> count_indexable_lines(stdfs::path twig_dir);

// The counts up to `depth` in one pass over the files, for a caller that needs several of them
// at the same moment. All zero when the job ends abnormally.
boost::asio::awaitable<TwigLineCounts> count_twig_lines(stdfs::path twig_dir, LineDepth depth);

// ---- The build ----

// Where a build puts one twig line: its doc id and its twig place. `counter` is the number of
// lines read before it over all files (blank and unparsable ones included); `line_twig_id` and
// `line_twig_pos` are the line's twigId and twigPos when each is a JSON integer that is not
// negative. Each place field is the line's own value, else counter / 2048 and counter % 2048.
// The doc id is twig id * 2048 + twig position when the line carries both (and that fits 64
// bits), else the counter: a line keeps the sequence number the append path gave it, so a file
// that is skipped or short cannot shift the ids of the files after it onto ids already taken.
struct BuildSlot {
  window::DocId doc_id = 0;
  window::DiskDocLocation location;

  friend bool operator==(const BuildSlot&, const BuildSlot&) = default;
};
[[nodiscard]] BuildSlot build_slot(std::uint64_t counter, std::optional<std::uint64_t> line_twig_id,
                                   std::optional<std::uint64_t> line_twig_pos);

// A new full index of every message in the twig files of `twig_dir`. The files are those whose
// name twig::twig_id_from_name() accepts, read in ascending id order (equal ids in directory
// order), each whole with the line reader of the counters; a file that cannot be read or is not
// UTF-8 is skipped. Each line that parses adds the string "content" of its object (the empty text
// otherwise) with add_full_document() at build_slot(); every line the reader yields moves the
// counter on. Another entry beginning with "twig_" is logged "[fsi-build] R306: ignoring foreign
// twig-lookalike file: {name}" (warn, velk_core::search::full_index; the name with invalid UTF-8
// replaced by U+FFFD, control characters escaped by the sink); other entries are passed over. A
// directory that cannot be listed gives the empty index; fails with the system's error text when
// reading an entry fails. avg_doc_length stays 0.0. Blocking.
[[nodiscard]] Result<FullSearchIndex> build_from_twigs(const stdfs::path& twig_dir);

// build_from_twigs(twig_dir), its duration recorded in microseconds into the histogram
// materialize_blocking whatever the result. The blocking-pool job of build_full_index().
[[nodiscard]] Result<FullSearchIndex> build_task(stdfs::path twig_dir);

// build_task() on the blocking pool. The index is neither installed nor persisted here. Failures:
// those of build_from_twigs, and "build_full_index join: {error}" when the job ends abnormally.
// Callers other than an explicit rebuild hold a permit of fsi_build_semaphore() around it.
boost::asio::awaitable<Result<FullSearchIndex>> build_full_index(stdfs::path twig_dir);

// The permits of the build semaphore for the setting fsi_build_parallelism: at least 2.
[[nodiscard]] constexpr std::size_t build_permits(std::uint64_t fsi_build_parallelism) noexcept {
  return fsi_build_parallelism < 2 ? 2 : static_cast<std::size_t>(fsi_build_parallelism);
}

// The process-wide FIFO semaphore that bounds the full-index builds of core upkeep and recall.
// Made on the first call, exactly once however many threads make that call at the same time,
// with build_permits() of the setting's value then; never freed, and its permit count never
// follows a later change of the setting.
[[nodiscard]] rt::AsyncSemaphore& fsi_build_semaphore();

// The names core loading knows the three counters by.
inline boost::asio::awaitable<std::uint64_t> read_twig_lines(stdfs::path twig_dir) {
  return count_nonblank_lines(std::move(twig_dir));
}
inline boost::asio::awaitable<std::uint64_t> read_twig_values(stdfs::path twig_dir) {
  return count_json_lines(std::move(twig_dir));
}
inline boost::asio::awaitable<std::uint64_t> load_twig_tokens(stdfs::path twig_dir) {
  return count_indexable_lines(std::move(twig_dir));
}

}  // namespace velk::search::full
