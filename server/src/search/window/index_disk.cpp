/*
 * Renders a window index as the JSON of "index.json", reads it back, and brings a loaded file up
 * to date with the current window. Saving renders from a snapshot through rt::run_blocking and
 * then writes the file atomically; spawn_window_persist does this in the background under the
 * directory's lock. Loading decodes strictly and gives nullopt for a file it cannot use.
 * extend_persisted_index then drops documents before the window's start and adds those after the
 * last saved id. Trigram maps are not saved, so a loaded index starts without them.
 */
#include "search/window/index_disk.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "search/text/text.hpp"
#include "state/tenant_state.hpp"

namespace velk::search::window {
namespace {

// Ends right after the colon, so the caller must append exactly one value next. first_key only
// decides whether a comma goes in front.
void write_key(std::string& out, std::string_view key, bool first_key) {
  if (!first_key) out += ',';
  json::write_string(out, key);
  out += ':';
}

// ---- strict reading, on the ordered form so that repeated keys can be refused ----

using Node = json::Node;
using Kind = json::Node::Kind;

// Moves the text out of the node, so a node can be read this way only once.
Result<std::string> as_string(Node& node, std::string_view what) {
  if (node.kind != Kind::kString) return fail("index.json {}: not a string", what);
  return std::move(node.text);
}

// A non-negative number is accepted from either integer kind. Negative numbers and kDouble nodes
// are refused, even when the double is whole.
Result<std::uint64_t> as_u64(const Node& node, std::string_view what) {
  if (node.kind == Kind::kUnsigned) return node.unsigned_integer;
  if (node.kind == Kind::kInteger && node.integer >= 0) {
    return static_cast<std::uint64_t>(node.integer);
  }
  return fail("index.json {}: not an unsigned integer", what);
}

// Signed because lastIndexedDocId is -1 for an empty window. An unsigned value above the signed
// maximum is refused, as the cast would turn it negative.
Result<std::int64_t> as_i64(const Node& node, std::string_view what) {
  if (node.kind == Kind::kInteger) return node.integer;
  if (node.kind == Kind::kUnsigned &&
      node.unsigned_integer <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(node.unsigned_integer);
  }
  return fail("index.json {}: not a signed 64-bit integer", what);
}

// Integer nodes are accepted too, so a mean written as 3 reads as 3.0.
Result<double> as_f64(const Node& node, std::string_view what) {
  switch (node.kind) {
    case Kind::kDouble:
      return node.number;
    case Kind::kInteger:
      return static_cast<double>(node.integer);
    case Kind::kUnsigned:
      return static_cast<double>(node.unsigned_integer);
    default:
      return fail("index.json {}: not a number", what);
  }
}

// Once this passes, callers may use elements[0] and elements[1] of an entry without a size check.
// The types inside the pair are still theirs to check.
Status check_pairs(const Node& node, std::string_view what) {
  if (node.kind != Kind::kArray) return fail("index.json {}: not an array", what);
  for (const Node& entry : node.elements) {
    if (entry.kind != Kind::kArray || entry.elements.size() != 2) {
      return fail("index.json {}: an entry is not a pair", what);
    }
  }
  return {};
}

// A term with an empty id list is accepted here; extend_persisted_index drops it later.
Result<Inverted> as_inverted(Node& node) {
  if (auto pairs = check_pairs(node, "inverted"); !pairs) return fail(pairs.error());
  Inverted inverted;
  for (Node& entry : node.elements) {
    auto term = as_string(entry.elements[0], "inverted term");
    if (!term) return fail(term.error());
    const Node& ids = entry.elements[1];
    if (ids.kind != Kind::kArray) return fail("index.json inverted ids: not an array");
    Postings postings;
    postings.reserve(ids.elements.size());
    for (const Node& id : ids.elements) {
      auto doc = as_u64(id, "inverted id");
      if (!doc) return fail(doc.error());
      postings.push_back(*doc);
    }
    // The order in the file is not relied on: [7, 3, 7] becomes {3, 7}. Binary searches and the
    // front/back test in remove_window_documents need ascending ids without repeats.
    std::sort(postings.begin(), postings.end());
    postings.erase(std::unique(postings.begin(), postings.end()), postings.end());
    // A term listed twice keeps its later list; the two are not merged.
    inverted.insert_or_assign(std::move(*term), std::move(postings));
  }
  return inverted;
}

Result<DocLengths> as_doc_lengths(const Node& node) {
  if (auto pairs = check_pairs(node, "docLengths"); !pairs) return fail(pairs.error());
  DocLengths lengths;
  for (const Node& entry : node.elements) {
    auto doc = as_u64(entry.elements[0], "docLengths id");
    if (!doc) return fail(doc.error());
    auto length = as_u64(entry.elements[1], "docLengths length");
    if (!length) return fail(length.error());
    lengths.insert_or_assign(*doc, *length);
  }
  return lengths;
}

Result<IdfMap> as_idf(Node& node) {
  if (auto pairs = check_pairs(node, "idf"); !pairs) return fail(pairs.error());
  IdfMap idf;
  for (Node& entry : node.elements) {
    auto term = as_string(entry.elements[0], "idf term");
    if (!term) return fail(term.error());
    auto weight = as_f64(entry.elements[1], "idf weight");
    if (!weight) return fail(weight.error());
    idf.insert_or_assign(std::move(*term), *weight);
  }
  return idf;
}

// Fills `field` on success; otherwise keeps the error and returns false. Calls joined with &&
// therefore stop at the first failure, and `error` holds that one.
template <class T>
bool take(Result<T>&& r, T& field, Error& error) {
  if (!r) {
    error = std::move(r.error());
    return false;
  }
  field = std::move(*r);
  return true;
}

}  // namespace

// Writes an array of pairs, not an object: "cat" in documents 3 and 7 becomes ["cat",[3,7]]. Map
// order makes the same index give the same text.
void write_inverted(std::string& out, const Inverted& inverted, bool first_key) {
  write_key(out, "inverted", first_key);
  out += '[';
  bool first = true;
  for (const auto& [term, ids] : inverted) {
    if (!first) out += ',';
    first = false;
    out += '[';
    json::write_string(out, term);
    out += ",[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out += ',';
      json::write_integer(out, ids[i]);
    }
    out += "]]";
  }
  out += ']';
}

namespace {

// One template serves both length maps, whose types differ but whose text is the same: document 5
// with 12 tokens becomes [5,12].
template <class Lengths>
void write_lengths(std::string& out, const Lengths& doc_lengths, bool first_key) {
  write_key(out, "docLengths", first_key);
  out += '[';
  bool first = true;
  for (const auto& [doc, length] : doc_lengths) {
    if (!first) out += ',';
    first = false;
    out += '[';
    json::write_integer(out, doc);
    out += ',';
    json::write_integer(out, length);
    out += ']';
  }
  out += ']';
}

}  // namespace

void write_doc_lengths(std::string& out, const DocLengths& doc_lengths, bool first_key) {
  write_lengths(out, doc_lengths, first_key);
}

void write_doc_lengths(std::string& out, const FullDocLengths& doc_lengths, bool first_key) {
  write_lengths(out, doc_lengths, first_key);
}

// Each location is an object inside its pair, unlike the plain numbers of the other lists.
// render_index_file does not write this key, and decode_index_file would skip it as unknown.
void write_doc_locations(std::string& out, const DocLocations& locations, bool first_key) {
  write_key(out, "docLocations", first_key);
  out += '[';
  bool first = true;
  for (const auto& [doc, location] : locations) {
    if (!first) out += ',';
    first = false;
    out += '[';
    json::write_integer(out, doc);
    out += ",{\"twigId\":";
    json::write_integer(out, location.twig_id);
    out += ",\"twigPos\":";
    json::write_integer(out, location.twig_pos);
    out += "}]";
  }
  out += ']';
}

// Weights are saved because they cannot always be recomputed from the counts: a term added
// incrementally keeps the weight from the total at that time.
void write_idf(std::string& out, const IdfMap& idf, bool first_key) {
  write_key(out, "idf", first_key);
  out += '[';
  bool first = true;
  for (const auto& [term, weight] : idf) {
    if (!first) out += ',';
    first = false;
    out += '[';
    json::write_string(out, term);
    out += ',';
    json::write_double(out, weight);
    out += ']';
  }
  out += ']';
}

void write_avg_doc_length(std::string& out, double avg_doc_length, bool first_key) {
  write_key(out, "avgDocLength", first_key);
  json::write_double(out, avg_doc_length);
}

std::string render_index_file(const WindowIndex& index, const IndexFileFields& fields) {
  // The last id is inclusive, so start 100 with 5 messages gives 104. An empty window has no last
  // id and would otherwise claim 99; it gets -1, which extend_persisted_index refuses.
  const std::int64_t last_indexed =
      fields.window_message_count == 0
          ? -1
          : static_cast<std::int64_t>(fields.index_start + fields.window_message_count - 1);
  std::string out;
  // A rough size per term and per document that saves regrowing the string; a wrong guess costs
  // only time or memory.
  out.reserve(256 + index.inverted.size() * 24 + index.doc_lengths.size() * 12);
  out += '{';
  write_key(out, "version", true);
  std::string version(fields.program_version);
  version += kIndexVersionSuffix;
  json::write_string(out, version);
  write_key(out, "stripSemantics", false);
  // usable_index_file compares this tag with the running program's and rejects the file if they
  // differ. The version above is decoded but not compared there.
  json::write_string(out, text::kStripSemantics);
  write_key(out, "tenantId", false);
  json::write_string(out, fields.tenant_id);
  write_key(out, "persistedAt", false);
  json::write_string(out, fields.persisted_at);
  write_key(out, "lastIndexedDocId", false);
  json::write_integer(out, last_indexed);
  write_key(out, "indexStartIdx", false);
  json::write_integer(out, fields.index_start);
  write_key(out, "indexWindowDays", false);
  json::write_integer(out, static_cast<std::uint64_t>(fields.window_days));
  write_key(out, "totalDocs", false);
  json::write_integer(out, index.total_docs);
  write_avg_doc_length(out, index.avg_doc_length, false);
  write_inverted(out, index.inverted, false);
  write_doc_lengths(out, index.doc_lengths, false);
  write_idf(out, index.idf, false);
  out += '}';
  return out;
}

// Works in three steps: parse, match members to the known keys, then convert each value. The first
// problem found ends the decoding with its message, so no partly filled result is returned.
Result<PersistedIndex> decode_index_file(std::string_view text) {
  auto parsed = json::parse_ordered(text);
  if (!parsed) return fail("index.json: {}", parsed.error().text);
  Node& doc = *parsed;
  if (doc.kind != Kind::kObject) return fail("index.json: not an object");

  static constexpr std::array<std::string_view, 12> kKeys = {
      "version",          "stripSemantics", "tenantId",        "persistedAt",
      "lastIndexedDocId", "indexStartIdx",  "indexWindowDays", "totalDocs",
      "avgDocLength",     "inverted",       "docLengths",      "idf"};
  // Runs parallel to kKeys, and the numbered found[...] reads below depend on that order. A key
  // inserted in the middle of kKeys shifts those after it.
  std::array<Node*, kKeys.size()> found{};
  for (json::Member& member : doc.members) {
    const auto key = std::find(kKeys.begin(), kKeys.end(), member.key);
    // Unknown keys are skipped, even when repeated, so extra fields do not make a file unreadable.
    if (key == kKeys.end()) continue;
    Node*& slot = found[static_cast<std::size_t>(key - kKeys.begin())];
    // A filled slot means a second value for the same key; the file is refused instead of choosing
    // one of them.
    if (slot != nullptr) return fail("index.json: key {} given twice", member.key);
    slot = &member.value;
  }
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    // A file without stripSemantics still decodes, leaving that field as constructed;
    // usable_index_file then judges it by its comparison.
    if (found[i] == nullptr && kKeys[i] != "stripSemantics") {
      return fail("index.json: {} missing", kKeys[i]);
    }
  }

  PersistedIndex out;
  Error error;
  std::uint64_t window_days = 0;
  // Evaluated left to right, so a conversion runs only if those before it succeeded. Strings are
  // moved out of the parsed tree, which is used up afterwards.
  const bool ok = take(as_string(*found[0], "version"), out.version, error) &&
                  (found[1] == nullptr ||
                   take(as_string(*found[1], "stripSemantics"), out.strip_semantics, error)) &&
                  take(as_string(*found[2], "tenantId"), out.tenant_id, error) &&
                  take(as_string(*found[3], "persistedAt"), out.persisted_at, error) &&
                  take(as_i64(*found[4], "lastIndexedDocId"), out.last_indexed_doc_id, error) &&
                  take(as_u64(*found[5], "indexStartIdx"), out.index_start_idx, error) &&
                  take(as_u64(*found[6], "indexWindowDays"), window_days, error) &&
                  take(as_u64(*found[7], "totalDocs"), out.total_docs, error) &&
                  take(as_f64(*found[8], "avgDocLength"), out.avg_doc_length, error) &&
                  take(as_inverted(*found[9]), out.inverted, error) &&
                  take(as_doc_lengths(*found[10]), out.doc_lengths, error) &&
                  take(as_idf(*found[11]), out.idf, error);
  if (!ok) return fail(std::move(error));
  // Read as 64 bits first so that a large value is reported; a direct narrowing would turn
  // 4294967297 into 1.
  if (window_days > std::numeric_limits<std::uint32_t>::max()) {
    return fail("index.json indexWindowDays: above 4294967295");
  }
  out.index_window_days = static_cast<std::uint32_t>(window_days);
  return out;
}

std::optional<PersistedIndex> usable_index_file(std::string_view text) {
  auto decoded = decode_index_file(text);
  // An empty inverted map is refused to match persist_search_index, which does not write such an
  // index.
  if (!decoded || decoded->strip_semantics != text::kStripSemantics || decoded->inverted.empty()) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Missing, unreadable, irregular and undecodable files all give nullopt, so the caller cannot tell
// them apart. The reads block the thread; coroutines use load_search_index_task.
std::optional<PersistedIndex> load_search_index(const std::filesystem::path& core_dir) {
  const std::filesystem::path path = core_dir / kIndexFileName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the one that is read. The
  // type test matters because a directory can also be opened read-only.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (ok) {
      // Keeps room for the next read, since a request for zero bytes returns 0 and would look like
      // the end of the file. The size from fstat is thus only a first guess, and a file that has
      // grown is still read to its end.
      if (got == text.size()) text.resize(text.size() + 4096);
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0) {
        // An interrupted read is tried again; another error clears `ok` and so ends the loop.
        ok = errno == EINTR;
        continue;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Cuts the unused tail, whose zero bytes would otherwise reach the parser.
    text.resize(got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return usable_index_file(text);
}

// Reuses what the file and the window share. With a file for 100 to 104 and a window of 5 messages
// from 102, documents 100 and 101 are removed, 102 to 104 are kept, and 105 and 106 are added.
std::optional<WindowIndex> extend_persisted_index(
    PersistedIndex document, DocId index_start, std::span<const std::string_view> window_contents) {
  // A file starting at 100 lacks the earlier documents of a window starting at 90, and later steps
  // only add after the last saved id. A negative last id means the file covered no message.
  if (index_start < document.index_start_idx || document.last_indexed_doc_id < 0) {
    return std::nullopt;
  }
  const auto last_indexed = static_cast<DocId>(document.last_indexed_doc_id);
  const DocId window_end = index_start + window_contents.size();
  // The zero test comes first because window_end - 1 would wrap. A file reaching past the window's
  // last message is refused: with a window ending at 106, a last id of 108 gives nullopt.
  if (window_end == 0 || last_indexed > window_end - 1) return std::nullopt;

  WindowIndex index;
  index.inverted = std::move(document.inverted);
  index.doc_lengths = std::move(document.doc_lengths);
  index.idf = std::move(document.idf);
  index.total_docs = document.total_docs;
  index.avg_doc_length = document.avg_doc_length;

  // A file may list a term without documents; an index holds none.
  std::erase_if(index.inverted, [&](const auto& entry) {
    if (!entry.second.empty()) return false;
    // Drops the weight along with the term, so idf keeps no entry for it. Only idf is changed
    // here; erase_if removes the inverted entry itself.
    index.idf.erase(entry.first);
    return true;
  });
  // Postings of documents without a length entry are dropped along with the rest.
  std::vector<DocId> before;
  // Lengths are in ascending id order, so the walk can stop at the first document inside the
  // window.
  for (auto it = index.doc_lengths.begin();
       it != index.doc_lengths.end() && it->first < index_start; ++it) {
    before.push_back(it->first);
  }
  for (const auto& [term, ids] : index.inverted) {
    // The same id comes up once per term that holds it; remove_window_documents sorts and drops
    // the repeats.
    for (auto it = ids.begin(); it != ids.end() && *it < index_start; ++it) before.push_back(*it);
  }
  remove_window_documents(index, before);

  for (std::size_t i = 0; i < window_contents.size(); ++i) {
    const DocId doc = index_start + i;
    // Documents the file already covers are skipped, because adding them again would raise
    // total_docs and disturb the weights. New ones are weighed against the total left by the
    // removal above.
    if (doc > last_indexed) add_window_document(index, window_contents[i], doc);
  }
  // Adding does not refresh the average, and the total came from the file, so both are taken
  // afresh from the lengths. Added messages that yield no token have no length entry and are not
  // counted.
  recompute_document_stats(index);
  return index;
}

boost::asio::awaitable<Status> persist_search_index(std::filesystem::path core_dir,
                                                    std::string core_id, WindowIndexSnapshot index,
                                                    std::uint64_t index_start,
                                                    std::uint64_t window_message_count,
                                                    std::uint32_t window_days) {
  // Nothing to save counts as success, and a file already in the directory is left as it is.
  if (!index || index->inverted.empty()) co_return Status{};
  const std::string persisted_at = timeutil::now_rfc3339();
  // Captures references to this coroutine's own parameters and locals, which live across the
  // suspension. It must not run after index.reset() below, since it dereferences `index`.
  auto render = [&index, &core_id, &persisted_at, index_start, window_message_count, window_days] {
    return render_index_file(*index, IndexFileFields{
                                         .program_version = kPackageVersion,
                                         .tenant_id = core_id,
                                         .persisted_at = persisted_at,
                                         .index_start = index_start,
                                         .window_message_count = window_message_count,
                                         .window_days = window_days,
                                     });
  };
  // A whole window's index takes long enough to render that every request served by this thread
  // would wait behind it.
  std::string bytes;
  bool rendered = false;
  try {
    // Passed without a move because the fallback below may have to call render again.
    bytes = co_await rt::run_blocking(render);
    rendered = true;
  } catch (...) {
    // A pool that cannot take the job costs only the stall it was to spare.
  }
  // Runs outside the try block, so an exception from rendering here reaches the caller instead of
  // being swallowed.
  if (!rendered) bytes = render();
  // Not needed while the file is written; a held snapshot makes the next append copy the index.
  index.reset();
  Status written = co_await fs::atomic_write_json(core_dir / kIndexFileName, std::move(bytes));
  co_return written;
}

namespace {

boost::asio::awaitable<void> window_persist_task(std::filesystem::path core_dir,
                                                 std::string core_id, WindowIndexSnapshot index,
                                                 std::uint64_t index_start,
                                                 std::uint64_t window_message_count,
                                                 std::uint32_t window_days,
                                                 window::dir_guard::DirGuard guard) {
  // Must come before core_dir is moved into the save below.
  guard = window::dir_guard::guard_or_lookup(std::move(guard), core_dir);
  window::dir_guard::DirLock::Guard dir = co_await guard->lock();
  // Tested after the wait for the lock, so it reflects what happened meanwhile. `dir` lives to the
  // end of the coroutine and so spans the write.
  if (dir->retired) co_return;
  // core_id is copied, not moved, because the warning below still needs it.
  Status written = co_await persist_search_index(std::move(core_dir), core_id, std::move(index),
                                                 index_start, window_message_count, window_days);
  // The spawned task has no caller to return a status to, so a failed save is only logged.
  if (!written) {
    static const std::shared_ptr<spdlog::logger> log =
        velk::log::get("velk_core::search::index_disk");
    log->warn("[index] Window index persist failed for {}: {}", core_id, written.error().text);
  }
}

}  // namespace

// Returns without waiting for the save or reporting its outcome. The task owns its arguments, so
// the caller's may go away. Its snapshot is held through the wait for the lock and the rendering,
// and a change made meanwhile through unshare() copies the index.
void spawn_window_persist(boost::asio::any_io_executor executor, std::filesystem::path core_dir,
                          std::string core_id, WindowIndexSnapshot index, std::uint64_t index_start,
                          std::uint64_t window_message_count, std::uint32_t window_days,
                          window::dir_guard::DirGuard guard) {
  rt::spawn(std::move(executor),
            window_persist_task(std::move(core_dir), std::move(core_id), std::move(index),
                                index_start, window_message_count, window_days, std::move(guard)));
}

boost::asio::awaitable<std::optional<PersistedIndex>> load_search_index_task(
    std::filesystem::path core_dir) {
  // The job owns the path through the capture, so it does not depend on the coroutine's parameter
  // while it runs.
  auto work = [dir = std::move(core_dir)] { return load_search_index(dir); };
  std::optional<PersistedIndex> loaded = co_await rt::run_blocking(std::move(work));
  co_return loaded;
}

}  // namespace velk::search::window
