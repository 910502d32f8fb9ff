/*
 * Maintains the full-text index of a core: it adds documents to the index in memory, queues them
 * for the log, and rebuilds the index from twig files. A new message enters through
 * index_message_full(), which changes the index in place when nobody else holds it and otherwise
 * leaves the document in the pending list. After a log write, documents the index still lacks
 * return through keep_logged_fsi_docs(), and those that were not written return through
 * requeue_unwritten_fsi_docs(). The pending and logged lists share one limit, and
 * admit_pending_fsi_docs() drops both with the index and sets fsi_stale when it would be passed.
 * CoreIndexes is changed here without a lock, so its callers must serialise access to it.
 */
#include "search/full/index.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "fs/fs.hpp"
#include "perf/registry.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "runtimecfg/bridge.hpp"
#include "search/text/text.hpp"
#include "twig/twig.hpp"

namespace velk::search::full {
namespace {

// Keeps the list ascending and free of duplicates, which its own binary search depends on. Adding
// 5 to {3, 7} stops at 7 and gives {3, 5, 7}; adding 7 again changes nothing.
void insert_sorted(window::Postings& postings, window::DocId doc_id) {
  // Builds and the append path deliver ascending doc ids, so this is nearly always a push.
  if (postings.empty() || postings.back() < doc_id) {
    postings.push_back(doc_id);
    return;
  }
  const auto pos = std::lower_bound(postings.begin(), postings.end(), doc_id);
  if (pos == postings.end() || *pos != doc_id) postings.insert(pos, doc_id);
}

// The entry of `term`, created with no postings when missing.
window::Inverted::iterator entry_of(window::Inverted& inverted, std::string_view term) {
  // The lookup goes by the view, so a std::string is made only for a term that is new to the
  // index.
  auto it = inverted.find(term);
  if (it == inverted.end()) it = inverted.emplace(std::string(term), window::Postings{}).first;
  return it;
}

// Joins `doc_id` to the postings of each distinct term and refreshes their idf with the index's
// current document count. A term's df depends only on its own postings, so visiting the
// distinct terms in any order gives the same weights.
void join_postings(FullSearchIndex& index, std::span<const std::string> tokens,
                   window::DocId doc_id) {
  for (const std::string_view term : text::distinct_terms(tokens)) {
    const auto it = entry_of(index.inverted, term);
    // The posting goes in before the weight is taken, because the size of the list is the term's
    // df. The caller has already raised total_docs: a third document with a term that one earlier
    // document holds is weighed with 3 documents and a df of 2.
    insert_sorted(it->second, doc_id);
    index.idf.insert_or_assign(it->first, window::idf_weight(index.total_docs, it->second.size()));
  }
}

// An index without lengths gets 1.0, which avoids dividing by zero. The sum is kept as a double,
// so large lengths cannot wrap it; lengths 4 and 8 give 6.0.
double mean_doc_length(const window::FullDocLengths& lengths) {
  if (lengths.empty()) return 1.0;
  double sum = 0.0;
  for (const auto& [doc, length] : lengths) sum += static_cast<double>(length);
  return sum / static_cast<double>(lengths.size());
}

}  // namespace

// The unsigned case comes first because is_number_integer() is true for unsigned values too, and
// one above the signed 64-bit maximum would not survive the read as int64. Negative numbers,
// fractions and other types give nothing, and so does 3.0, which is stored as a float.
std::optional<std::uint64_t> whole_number(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// A missing key and a value of the wrong kind give the same answer, so readers treat a malformed
// member as absent.
std::optional<std::uint64_t> whole_member(const json::Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return whole_number(*it);
}

FullIndexHandle new_full_index() { return std::make_shared<FullSearchIndex>(); }

// The answer holds only while no other thread can copy this very handle, since a copy made right
// after the count is read would share an index the caller is about to change. An empty handle
// gives false, which sends index_message_full() to its queue.
bool is_sole_reference(const FullIndexHandle& handle) noexcept {
  if (!handle || handle.use_count() != 1) return false;
  // use_count() is a relaxed load; the fence pairs with the release of the last other holder's
  // decrement, so its reads of the index happen before the caller's changes.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

void add_full_document(FullSearchIndex& index, std::string_view content, window::DocId doc_id,
                       std::uint64_t twig_id, std::uint64_t twig_pos) {
  add_full_document(index, std::span<const std::string>(text::document_tokens(content)), doc_id,
                    twig_id, twig_pos);
}

void add_full_document(FullSearchIndex& index, std::span<const std::string> tokens,
                       window::DocId doc_id, std::uint64_t twig_id, std::uint64_t twig_pos) {
  // A build may read a line committed just before its writer hands the same message over;
  // counting it twice would let a count-based completeness test pass with a document missing.
  if (tokens.empty() || index.doc_lengths.contains(doc_id)) return;
  // The count is raised before the join because join_postings() weighs with it: the first document
  // of an empty index is weighed with a count of 1, not 0. avg_doc_length is left as it was; the
  // batch form below recomputes it.
  index.total_docs += 1;
  index.doc_lengths.emplace(doc_id, tokens.size());
  index.doc_locations.insert_or_assign(doc_id, window::DiskDocLocation{twig_id, twig_pos});
  join_postings(index, tokens, doc_id);
}

// Adding the same list twice is harmless, because documents the index already holds are skipped.
// The length comes from the document's own doc_length, not from the number of its tokens.
void add_full_documents(FullSearchIndex& index, std::span<const FsiDoc> docs) {
  bool added = false;
  for (const FsiDoc& doc : docs) {
    if (doc.tokens.empty() || index.doc_lengths.contains(doc.doc_id)) continue;
    index.total_docs += 1;
    index.doc_lengths.insert_or_assign(doc.doc_id, doc.doc_length);
    index.doc_locations.insert_or_assign(doc.doc_id,
                                         window::DiskDocLocation{doc.twig_id, doc.twig_pos});
    join_postings(index, doc.tokens, doc.doc_id);
    added = true;
  }
  // The mean walks all the lengths, so it is taken once after the batch, and not at all when
  // nothing was added.
  if (added) index.avg_doc_length = mean_doc_length(index.doc_lengths);
}

// Asks for room for `count` more documents, and refusing has a lasting effect: the index and both
// lists are gone and later calls fail at once. Filling the limit exactly is allowed: with one
// place left, a count of 1 is admitted and a count of 2 makes the core stale. A caller must not
// use a raw pointer to the index after a refusal.
bool admit_pending_fsi_docs(CoreIndexes& indexes, std::size_t count) {
  if (indexes.fsi_stale) return false;
  if (unindexed_fsi_doc_count(indexes) + count <= kMaxPendingFsiDocs) return true;
  // Readers holding the dropped index keep their snapshot; the core holds none it cannot
  // complete, so it never persists or serves one with holes.
  std::vector<FsiDoc>().swap(indexes.pending_fsi_docs);
  std::vector<FsiDoc>().swap(indexes.logged_fsi_docs);
  indexes.full_index.reset();
  indexes.fsi_log_pending = false;
  indexes.fsi_stale = true;
  return false;
}

std::size_t unindexed_fsi_doc_count(const CoreIndexes& indexes) noexcept {
  return indexes.logged_fsi_docs.size() + indexes.pending_fsi_docs.size();
}

namespace {

// Whether add_full_documents() would add `doc` to `index` (none: an empty index).
bool lacks(const FullSearchIndex* index, const FsiDoc& doc) noexcept {
  return !doc.tokens.empty() && (index == nullptr || !index->doc_lengths.contains(doc.doc_id));
}

}  // namespace

// Each document is tested against the index alone, so one that appears twice in the list counts
// twice although it would be added once. The result is therefore an upper bound on what
// add_full_documents() adds.
std::size_t lacked_fsi_doc_count(const FullSearchIndex* index,
                                 std::span<const FsiDoc> docs) noexcept {
  return static_cast<std::size_t>(
      std::ranges::count_if(docs, [index](const FsiDoc& doc) { return lacks(index, doc); }));
}

std::size_t lacked_fsi_doc_count(const FullSearchIndex* index,
                                 const CoreIndexes& indexes) noexcept {
  return lacked_fsi_doc_count(index, indexes.logged_fsi_docs) +
         lacked_fsi_doc_count(index, indexes.pending_fsi_docs);
}

// The logged list goes first, so if a document is in both lists the logged copy is the one that is
// taken and the pending one is skipped.
void add_unindexed_fsi_docs(FullSearchIndex& index, const CoreIndexes& indexes) {
  add_full_documents(index, indexes.logged_fsi_docs);
  add_full_documents(index, indexes.pending_fsi_docs);
}

// Returns copies and leaves both lists in place, in the order in which add_unindexed_fsi_docs()
// reads them, so the result can be used apart from the core's state.
std::vector<FsiDoc> unindexed_fsi_docs(const CoreIndexes& indexes) {
  std::vector<FsiDoc> out;
  out.reserve(unindexed_fsi_doc_count(indexes));
  out.insert(out.end(), indexes.logged_fsi_docs.begin(), indexes.logged_fsi_docs.end());
  out.insert(out.end(), indexes.pending_fsi_docs.begin(), indexes.pending_fsi_docs.end());
  return out;
}

namespace {

// The documents of `docs` with tokens that the index (none: no index) does not hold, in order.
std::vector<FsiDoc> lacked_by(const FullSearchIndex* index, std::vector<FsiDoc> docs) {
  std::erase_if(docs, [index](const FsiDoc& doc) { return !lacks(index, doc); });
  return docs;
}

// Whether the logged list is kept for an index: the resident one, or the one a claim makes.
bool logged_list_kept(const CoreIndexes& indexes) {
  // fsi_materializing is a weak reference, so a claim that ends without delivering an index stops
  // counting by itself and the list is no longer kept on its account.
  return !indexes.fsi_stale && (indexes.full_index || !indexes.fsi_materializing.expired());
}

}  // namespace

// While a claim is running and there is no index yet, a document with tokens counts as lacking, so
// one such document is enough for true. Nothing is changed here.
bool keeps_flushed_fsi_docs(const CoreIndexes& indexes, std::span<const FsiDoc> docs) {
  if (!logged_list_kept(indexes)) return false;
  const FullSearchIndex* const index = indexes.full_index.get();
  return std::ranges::any_of(docs, [index](const FsiDoc& doc) { return lacks(index, doc); });
}

// Has three outcomes: the list is freed when nobody will take it up, left whole while a claim is
// still making the index, or cut down to what the resident index lacks.
void trim_logged_fsi_docs(CoreIndexes& indexes) {
  if (!logged_list_kept(indexes)) {
    std::vector<FsiDoc>().swap(indexes.logged_fsi_docs);
    return;
  }
  // Without an index there is nothing to compare with, and the one being made may need any of
  // these documents.
  if (!indexes.full_index) return;
  indexes.logged_fsi_docs = lacked_by(indexes.full_index.get(), std::move(indexes.logged_fsi_docs));
}

// Trimming comes first so that documents the index already holds do not use up the limit that
// admit_pending_fsi_docs() checks next. The lacking documents are picked before that check,
// because a refusal drops the index they are compared with; in that case they are discarded as
// well.
void keep_logged_fsi_docs(CoreIndexes& indexes, std::vector<FsiDoc> flushed) {
  trim_logged_fsi_docs(indexes);
  if (!logged_list_kept(indexes)) return;
  std::vector<FsiDoc> lacked = lacked_by(indexes.full_index.get(), std::move(flushed));
  if (lacked.empty() || !admit_pending_fsi_docs(indexes, lacked.size())) return;
  for (FsiDoc& doc : lacked) indexes.logged_fsi_docs.push_back(std::move(doc));
}

namespace {

void queue_fsi_doc(CoreIndexes& indexes, std::vector<std::string> tokens, window::DocId doc_id,
                   std::uint64_t twig_id, std::uint64_t twig_pos) {
  // Read before the tokens are moved into the document, since the moved-from vector no longer
  // tells the length.
  const std::uint64_t length = tokens.size();
  indexes.pending_fsi_docs.push_back(FsiDoc{.tokens = std::move(tokens),
                                            .doc_id = doc_id,
                                            .twig_id = twig_id,
                                            .twig_pos = twig_pos,
                                            .doc_length = length});
  indexes.fsi_log_pending = true;
}

}  // namespace

// Puts documents whose log write did not happen back in front of those queued since. If the lists
// would pass the limit, documents the resident index already holds are given up first, which may
// save the core from going stale. With a limit of 10, 2 logged, 6 pending and 5 unwritten make 13;
// if the index holds 4 of the last two groups, 9 remain and fit.
void requeue_unwritten_fsi_docs(CoreIndexes& indexes, std::vector<FsiDoc> unwritten) {
  if (unwritten.empty()) return;
  if (!indexes.fsi_stale && indexes.full_index &&
      unindexed_fsi_doc_count(indexes) + unwritten.size() > kMaxPendingFsiDocs) {
    const FullSearchIndex* const index = indexes.full_index.get();
    const auto held = [index](const FsiDoc& doc) { return !lacks(index, doc); };
    const std::size_t dropped =
        std::erase_if(unwritten, held) + std::erase_if(indexes.pending_fsi_docs, held);
    // The dropped documents now live only in the index and will not reach the log from here, so
    // the index has to be written whole.
    if (dropped > 0) indexes.fsi_dirty = true;
  }
  if (!admit_pending_fsi_docs(indexes, unwritten.size())) return;
  // The newer documents are appended to the older ones and the joined list takes the place of the
  // queue, which keeps the order in which the messages came.
  for (FsiDoc& doc : indexes.pending_fsi_docs) unwritten.push_back(std::move(doc));
  indexes.pending_fsi_docs = std::move(unwritten);
  // Computed, not simply set, because dropping the held documents above can leave nothing to
  // write.
  indexes.fsi_log_pending = !indexes.pending_fsi_docs.empty();
}

bool index_message_full(CoreIndexes& indexes, std::string_view content, window::DocId doc_id,
                        std::uint64_t twig_id, std::uint64_t twig_pos) {
  return index_message_full(indexes, text::document_tokens(content), doc_id, twig_id, twig_pos);
}

// True means that the document was queued for the log. False covers a stale core, a message
// without tokens, and a document that went into the index while the queue was full, so it does not
// by itself mean that the message was lost.
bool index_message_full(CoreIndexes& indexes, std::vector<std::string> tokens, window::DocId doc_id,
                        std::uint64_t twig_id, std::uint64_t twig_pos) {
  if (indexes.fsi_stale) return false;
  // The index is changed in place only when the core is its sole holder; a reader with a snapshot
  // would otherwise see its maps change during a search. With other holders, or no index, the
  // document goes to the queue alone.
  if (is_sole_reference(indexes.full_index)) {
    // The logged documents the index missed while it was shared are added first, even when the new
    // message has no tokens, and their list is then released. Pending documents are not added
    // here: they stay queued for the log, and after the flush keep_logged_fsi_docs() retains those
    // the index still lacks.
    if (!indexes.logged_fsi_docs.empty()) {
      add_full_documents(*indexes.full_index, indexes.logged_fsi_docs);
      std::vector<FsiDoc>().swap(indexes.logged_fsi_docs);
    }
    if (tokens.empty()) return false;
    add_full_document(*indexes.full_index, std::span<const std::string>(tokens), doc_id, twig_id,
                      twig_pos);
    // Logged as well, so that "full-index.json" and its log together still hold the whole index
    // and an eviction has nothing to rewrite. When the queue is full the addition lives only in
    // the index, which must then be written whole.
    if (unindexed_fsi_doc_count(indexes) >= kMaxPendingFsiDocs) {
      indexes.fsi_dirty = true;
      return false;
    }
    queue_fsi_doc(indexes, std::move(tokens), doc_id, twig_id, twig_pos);
    return true;
  }
  if (!admit_pending_fsi_docs(indexes, 1)) return false;
  if (tokens.empty()) return false;
  queue_fsi_doc(indexes, std::move(tokens), doc_id, twig_id, twig_pos);
  return true;
}

void write_fsi_log_entry(std::string& out, const FsiDoc& doc, std::uint64_t ts_ms) {
  json::ObjectWriter entry(out, json::Style::compact());
  entry.member("docId", doc.doc_id);
  entry.member("docLength", doc.doc_length);
  {
    // This writer and the entry's writer append to the same string, so the array has to be closed
    // before the next member of the entry is written.
    json::ArrayWriter tokens(out, entry.key("tokens"));
    for (const std::string& token : doc.tokens) tokens.element(token);
    tokens.close();
  }
  entry.member("ts", ts_ms);
  entry.member("twigId", doc.twig_id);
  entry.member("twigPos", doc.twig_pos);
  entry.close();
}

// The newline ends the record, and line breaks inside a token are escaped by JSON, so one document
// stays on one line and can be read back by itself with read_fsi_log_line().
std::string fsi_log_line(const FsiDoc& doc, std::uint64_t ts_ms) {
  std::string line;
  write_fsi_log_entry(line, doc, ts_ms);
  line += '\n';
  return line;
}

std::uint64_t fsi_log_timestamp_ms() {
  const std::int64_t ms = timeutil::unix_ms_now();
  // A clock set before 1970 gives a negative time, which the cast would turn into a huge number:
  // -1 would become 18446744073709551615. Such times are written as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Only docId is required; the other members are taken when they are usable.
// {"docId":7,"twigId":1,"tokens":["a",3]} gives id 7 with the token "a", no length, and no
// location, because twigPos is missing and a location needs both parts.
std::optional<FsiLogLine> read_fsi_log_line(std::string_view line) {
  if (velk::text::trim(line).empty()) return std::nullopt;
  Result<json::Value> value = json::parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value& object = *value;
  const std::optional<std::uint64_t> doc_id = whole_member(object, "docId");
  if (!doc_id) return std::nullopt;

  FsiLogLine out;
  out.doc_id = *doc_id;
  out.doc_length = whole_member(object, "docLength");
  const std::optional<std::uint64_t> twig_id = whole_member(object, "twigId");
  const std::optional<std::uint64_t> twig_pos = whole_member(object, "twigPos");
  if (twig_id && twig_pos) out.location = window::DiskDocLocation{*twig_id, *twig_pos};
  if (const auto tokens = object.find("tokens"); tokens != object.end() && tokens->is_array()) {
    for (const json::Value& token : *tokens) {
      if (token.is_string()) out.tokens.push_back(token.get<std::string>());
    }
  }
  return out;
}

// Unlike add_full_document(), this counts a line without tokens and leaves idf and avg_doc_length
// as they were, so the weights do not yet reflect the replayed lines when it returns.
bool replay_fsi_log_line(FullSearchIndex& index, const FsiLogLine& line) {
  if (index.doc_lengths.contains(line.doc_id)) return false;
  index.total_docs += 1;
  if (line.doc_length) index.doc_lengths.insert_or_assign(line.doc_id, *line.doc_length);
  if (line.location) index.doc_locations.insert_or_assign(line.doc_id, *line.location);
  // The tokens need not be distinct: for "a", "b", "a" the second "a" finds the id already posted
  // and insert_sorted() leaves the list alone.
  for (const std::string& token : line.tokens) {
    insert_sorted(entry_of(index.inverted, token)->second, line.doc_id);
  }
  return true;
}

}  // namespace velk::search::full

namespace velk::search::full {
namespace {

void warn_count_failed(const stdfs::path& twig_dir, std::string_view cause) {
  static const std::shared_ptr<spdlog::logger> log =
      velk::log::get("velk_core::search::full_index");
  log->warn("[fsi-build] Twig line count of {} failed: {}", twig_dir.string(), cause);
}

// Runs `job` over the twig files of `twig_dir` on the blocking pool; a job that throws yields a
// value-initialised result.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_or_zero(Job job, stdfs::path twig_dir) {
  using R = std::invoke_result_t<Job&>;
  // A failure is logged and comes out as zero, so the caller cannot tell it from a directory
  // without lines.
  try {
    R result = co_await rt::run_blocking(std::move(job));
    co_return result;
  } catch (const std::exception& e) {
    warn_count_failed(twig_dir, e.what());
  } catch (...) {
    warn_count_failed(twig_dir, "unknown exception");
  }
  co_return R{};
}

// A file name as text: each byte that does not start a well-formed sequence becomes U+FFFD.
std::string name_text(const stdfs::path& name) {
  const std::string& bytes = name.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t from = pos;
    if (const std::optional<char32_t> cp = velk::text::decode_utf8(bytes, pos)) {
      // A successful decode has moved pos past the sequence, so the bytes between the two
      // positions are that character, copied unchanged.
      out.append(bytes, from, pos - from);
    } else {
      velk::text::append_utf8(out, U'\uFFFD');
      ++pos;
    }
  }
  return out;
}

struct TwigFile {
  std::uint64_t twig_id = 0;
  stdfs::path path;
};

// Together with std::equal_to<>, is_transparent lets the term map be searched by a string_view
// without building a string for each lookup. Stored strings and views are hashed through the same
// function, so equal texts meet in one bucket.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// A build gathers a fresh index in hash maps and orders it once at the end: an ordered map per
// token of every line costs a string comparison per tree level, and that was most of a build.
// The index it yields equals the one full::add_full_document() makes line by line: a term's idf
// is fixed by its last document, whose document count is the one recorded with it.
class BuildAccumulator {
 public:
  void add(std::string_view content, window::DocId doc_id, window::DiskDocLocation place) {
    const std::vector<std::string> tokens = text::document_tokens(content);
    if (tokens.empty()) return;
    // One lookup both tests for the id and records its length. If the id is already there, the
    // line is left out before total_docs changes, so the first line with an id wins.
    if (!index_.doc_lengths.try_emplace(doc_id, tokens.size()).second) return;
    index_.total_docs += 1;
    index_.doc_locations.insert_or_assign(doc_id, place);
    for (const std::string_view term : text::distinct_terms(tokens)) {
      auto it = terms_.find(term);
      if (it == terms_.end()) it = terms_.emplace(std::string(term), Term{}).first;
      Term& entry = it->second;
      if (entry.postings.empty() || entry.postings.back() < doc_id) {
        entry.postings.push_back(doc_id);
      } else if (const auto pos =
                     std::lower_bound(entry.postings.begin(), entry.postings.end(), doc_id);
                 pos == entry.postings.end() || *pos != doc_id) {
        entry.postings.insert(pos, doc_id);
      }
      // Overwritten each time the term gains a document, so the last one decides the weight. A
      // term in the 1st and 4th of 10 documents is weighed with 4 documents and a df of 2, just as
      // adding line by line would do.
      entry.docs_when_last_added = index_.total_docs;
    }
  }

  // Consumes the accumulator: the postings and the index are moved out, so it must be the last
  // call. The pointers gathered for sorting stay valid because nothing is inserted into or erased
  // from the term map until they have been used.
  FullSearchIndex finish() && {
    std::vector<std::pair<const std::string, Term>*> ordered;
    ordered.reserve(terms_.size());
    for (auto& entry : terms_) ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (auto* entry : ordered) {
      Term& term = entry->second;
      // Growth by doubling leaves a third of a posting list unused on average; a built index
      // stays resident for as long as its core does.
      term.postings.shrink_to_fit();
      // The terms arrive in ascending order, so a hint at the end spares the search through the
      // tree. The weight must be computed before the next statement moves the postings away, or
      // their size would be lost.
      index_.idf.emplace_hint(index_.idf.end(), entry->first,
                              window::idf_weight(term.docs_when_last_added, term.postings.size()));
      index_.inverted.emplace_hint(index_.inverted.end(), entry->first, std::move(term.postings));
    }
    terms_.clear();
    index_.doc_lengths.shrink_to_fit();
    index_.doc_locations.shrink_to_fit();
    return std::move(index_);
  }

 private:
  struct Term {
    window::Postings postings;
    std::uint64_t docs_when_last_added = 0;
  };
  // Holds counts, lengths and locations while lines are added; its idf and inverted maps stay
  // empty until finish() fills them from the terms.
  FullSearchIndex index_;
  std::unordered_map<std::string, Term, StringHash, std::equal_to<>> terms_;
};

void add_file_lines(BuildAccumulator& index, std::string_view text, std::uint64_t& counter) {
  for (std::string_view line : twig::split_lines(text)) {
    // The counter advances before the line is judged, so blank and unreadable lines use up a
    // number too: if the line numbered 2 is blank, the next is still 3. It also runs on from one
    // file to the next.
    const std::uint64_t n = counter++;
    if (velk::text::trim(line).empty()) continue;
    Result<json::Value> value = json::parse(line);
    if (!value) continue;
    // This view points into the parsed value, which lives until the end of the iteration. It stays
    // empty when there is no text content, and add() then leaves the line out for want of tokens.
    std::string_view content;
    std::optional<std::uint64_t> twig_id;
    std::optional<std::uint64_t> twig_pos;
    if (value->is_object()) {
      const auto it = value->find("content");
      if (it != value->end() && it->is_string()) content = it->get_ref<const std::string&>();
      twig_id = whole_member(*value, "twigId");
      twig_pos = whole_member(*value, "twigPos");
    }
    const BuildSlot slot = build_slot(n, twig_id, twig_pos);
    index.add(content, slot.doc_id, slot.location);
  }
}

}  // namespace

// The two parts of the location fall back to the counter separately, while the doc id is taken
// from the line only when both are there. With a capacity of 100, counter 250 alone gives twig 2,
// position 50 and id 250; a line naming twig 3 and position 7 gets id 307.
BuildSlot build_slot(std::uint64_t counter, std::optional<std::uint64_t> line_twig_id,
                     std::optional<std::uint64_t> line_twig_pos) {
  BuildSlot slot;
  slot.location.twig_id = line_twig_id.value_or(counter / twig::kTwigCapacity);
  slot.location.twig_pos = line_twig_pos.value_or(counter % twig::kTwigCapacity);
  slot.doc_id = counter;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tests by division that the id fits in 64 bits, since the product itself could wrap. If the
  // maximum were 255 and the capacity 100, position 56 would allow twigs up to (255 - 56) / 100 =
  // 1; twig 2 would give 256 and keeps the counter as its id.
  if (line_twig_id && line_twig_pos &&
      *line_twig_id <= (kMax - *line_twig_pos) / twig::kTwigCapacity) {
    slot.doc_id = *line_twig_id * twig::kTwigCapacity + *line_twig_pos;
  }
  return slot;
}

// A directory that cannot be opened gives an empty index, while an error during the listing fails
// the build. A file that cannot be read is skipped.
Result<FullSearchIndex> build_from_twigs(const stdfs::path& twig_dir) {
  static const std::shared_ptr<spdlog::logger> log =
      velk::log::get("velk_core::search::full_index");
  std::vector<TwigFile> files;
  std::error_code ec;
  stdfs::directory_iterator it(twig_dir, ec);
  if (!ec) {
    for (const stdfs::directory_iterator end; it != end;) {
      const stdfs::path& path = it->path();
      const std::string name = name_text(path.filename());
      if (const std::optional<std::uint64_t> id = twig::twig_id_from_name(name)) {
        files.push_back(TwigFile{*id, path});
      } else if (name.starts_with(twig::kFilePrefix) && !twig::is_twig_file(name)) {
        log->warn("[fsi-build] R306: ignoring foreign twig-lookalike file: {}", name);
      }
      it.increment(ec);
      // A failed increment leaves the iterator at the end, so without this check a partial list
      // would pass for a complete one.
      if (ec) return fail("{}", ec.message());
    }
  }
  // Directory order is unspecified and the line counter runs across files, so the files are put in
  // order by number: 10 comes after 9, where sorting by name could put it before.
  std::stable_sort(files.begin(), files.end(),
                   [](const TwigFile& a, const TwigFile& b) { return a.twig_id < b.twig_id; });

  BuildAccumulator index;
  std::uint64_t counter = 0;
  for (const TwigFile& file : files) {
    Result<std::string> text = fs::read_text_file(file.path);
    if (text) add_file_lines(index, *text, counter);
  }
  return std::move(index).finish();
}

Result<FullSearchIndex> build_task(stdfs::path twig_dir) {
  const auto start = std::chrono::steady_clock::now();
  Result<FullSearchIndex> built = build_from_twigs(twig_dir);
  // The time is recorded for failed builds as well as for finished ones.
  perf::registry().materialize_blocking.record(perf::elapsed_micros(start));
  return built;
}

boost::asio::awaitable<Result<FullSearchIndex>> build_full_index(stdfs::path twig_dir) {
  // The job owns its path because it runs on the blocking pool. An exception that reaches the
  // await below is turned into a failed Result, so callers have one kind of error to handle.
  auto job = [twig_dir = std::move(twig_dir)]() mutable { return build_task(std::move(twig_dir)); };
  std::string failure;
  try {
    Result<FullSearchIndex> built = co_await rt::run_blocking(std::move(job));
    co_return built;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return fail("build_full_index join: {}", failure);
}

// The configured parallelism is read at the first call, so a later change of the setting does not
// alter the number of permits. The semaphore is allocated and not freed, so it is not destroyed at
// exit while something may still use it.
rt::AsyncSemaphore& fsi_build_semaphore() {
  // A function-local static is initialised exactly once even under concurrent first calls.
  static rt::AsyncSemaphore* const semaphore = new rt::AsyncSemaphore(
      build_permits(runtimecfg::bridge::get(runtimecfg::kFsiBuildParallelism)));
  return *semaphore;
}

// Each depth includes the cheaper ones before it, and counts deeper than the one asked for stay 0.
// At full depth, a blank line, the text oops, [1] and an object whose content yields tokens give 3
// nonblank, 2 json and 1 indexable.
TwigLineCounts count_text_lines(std::string_view file_text, LineDepth depth) {
  TwigLineCounts counts;
  for (std::string_view line : twig::split_lines(file_text)) {
    if (velk::text::trim(line).empty()) continue;
    ++counts.nonblank;
    // Leaves before the parse, which is the costly step when only nonblank lines are wanted.
    if (depth == LineDepth::kNonblank) continue;
    Result<json::Value> value = json::parse(line);
    if (!value) continue;
    ++counts.json;
    if (depth == LineDepth::kJson || !value->is_object()) continue;
    const auto content = value->find("content");
    if (content == value->end() || !content->is_string()) continue;
    if (text::yields_tokens(content->get_ref<const std::string&>())) ++counts.indexable;
  }
  return counts;
}

std::vector<stdfs::path> list_twig_files(const stdfs::path& twig_dir) {
  std::vector<stdfs::path> files;
  std::error_code ec;
  // An error ends the loop quietly and the files found so far are returned;
  // list_twig_files_checked() is the form that reports a failed listing.
  for (stdfs::directory_iterator it(twig_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (twig::is_twig_file(it->path().filename().string())) files.push_back(it->path());
  }
  return files;
}

TwigLineCounts count_files(std::span<const stdfs::path> files, LineDepth depth) {
  TwigLineCounts total;
  for (const stdfs::path& file : files) {
    Result<std::string> text = fs::read_text_file(file);
    if (!text) continue;
    const TwigLineCounts counts = count_text_lines(*text, depth);
    total.nonblank += counts.nonblank;
    total.json += counts.json;
    total.indexable += counts.indexable;
  }
  return total;
}

Result<std::vector<stdfs::path>> list_twig_files_checked(const stdfs::path& twig_dir) {
  Result<std::vector<std::string>> names = twig::list_names(twig_dir);
  if (!names) return fail(std::move(names.error()));
  std::vector<stdfs::path> files;
  for (const std::string& name : *names) {
    if (twig::is_twig_file(name)) files.push_back(twig_dir / name);
  }
  return files;
}

// Has three outcomes: an error when the read fails, an empty optional when there are no bytes to
// count or they are not valid UTF-8, and otherwise the counts. An empty optional is thus distinct
// from a count of zero.
Result<std::optional<TwigLineCounts>> count_file_checked(const stdfs::path& file, LineDepth depth) {
  Result<std::optional<std::string>> bytes = twig::read_file(file);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes || !velk::text::is_valid_utf8(**bytes)) return std::optional<TwigLineCounts>();
  return std::optional<TwigLineCounts>(count_text_lines(**bytes, depth));
}

std::uint64_t count_nonblank_lines_task(std::vector<stdfs::path> files) {
  return count_files(files, LineDepth::kNonblank).nonblank;
}

std::uint64_t count_json_lines_task(std::vector<stdfs::path> files) {
  return count_files(files, LineDepth::kJson).json;
}

std::uint64_t count_indexable_lines_task(std::vector<stdfs::path> files) {
  return count_files(files, LineDepth::kIndexable).indexable;
}

boost::asio::awaitable<std::uint64_t> count_nonblank_lines(stdfs::path twig_dir) {
  // The list of files is taken here, before the job moves to the blocking pool, so twig files
  // created later are not counted. After that twig_dir is needed only for the warning, and can be
  // moved away below.
  auto job = [files = list_twig_files(twig_dir)]() mutable {
    return count_nonblank_lines_task(std::move(files));
  };
  const std::uint64_t count = co_await run_or_zero(std::move(job), std::move(twig_dir));
  co_return count;
}

boost::asio::awaitable<std::uint64_t> count_json_lines(stdfs::path twig_dir) {
  auto job = [files = list_twig_files(twig_dir)]() mutable {
    return count_json_lines_task(std::move(files));
  };
  const std::uint64_t count = co_await run_or_zero(std::move(job), std::move(twig_dir));
  co_return count;
}

boost::asio::awaitable<std::uint64_t> count_indexable_lines(stdfs::path twig_dir) {
  auto job = [files = list_twig_files(twig_dir)]() mutable {
    return count_indexable_lines_task(std::move(files));
  };
  const std::uint64_t count = co_await run_or_zero(std::move(job), std::move(twig_dir));
  co_return count;
}

// Gives all the counts up to `depth` from one reading of the files, where the three functions
// above each read them for a single number.
boost::asio::awaitable<TwigLineCounts> count_twig_lines(stdfs::path twig_dir, LineDepth depth) {
  auto job = [files = list_twig_files(twig_dir), depth] { return count_files(files, depth); };
  const TwigLineCounts counts = co_await run_or_zero(std::move(job), std::move(twig_dir));
  co_return counts;
}

}  // namespace velk::search::full
