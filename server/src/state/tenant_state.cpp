/*
 * Converts a core's state record between memory and "state.json", applies the list changes that
 * callers make to it, and runs the file access on both ends. One key table ties the directions
 * together: reading turns a key's index into a field to fill, while the two writers look their key
 * texts up by field. For a load, bytes pass a UTF-8 check, then parsing, and only a complete
 * record is handed on; for a save, the record is stamped, turned into text and written atomically
 * once its directory exists. Nothing here takes a lock, so callers must order access to a shared
 * record.
 */
#include "state/tenant_state.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "crypto/sha256.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"

namespace velk {
namespace {

using state::Absent;
using state::FieldSpec;

// The fields of TenantState in declared order; kFields below is the only place their keys are
// spelled.
enum class F : std::size_t {
  // Counting starts at 0 and ends at 21 for kRestrictedEntries, so each enumerator doubles as an
  // index into kFields. Giving one an explicit value would break that link.
  kInitialized,
  kSessions,
  kCheckpoints,
  kCheckpointDedupHashes,
  kTwigs,
  kMerkleRoot,
  kMerkleDirty,
  kMerkleLeafCount,
  kTwigMerkleCache,
  kTotalMessagesOnDisk,
  kUnconfirmedMaterialized,
  kIntegrityDegraded,
  kIndexWindowDays,
  kIndexStartIdx,
  kIndexEvictionAt,
  kFullIndexBuilt,
  kFullIndexTotalDocs,
  kFullIndexLastDocId,
  kVersion,
  kTimestamp,
  kDeletedEntries,
  kRestrictedEntries,
};

// The entries must stand in the same order as F: nothing checks this at compile time, and two
// swapped rows would read and write values under each other's keys. A new field needs an
// enumerator, a row here with the array size raised, a case in read_field, and a line in both
// serialize_view and write_json.
constexpr std::array<FieldSpec, 22> kFields{{
    {"initialized"},
    {"sessions"},
    {"checkpoints"},
    {"checkpoint_dedup_hashes", Absent::kDefault},
    {"twigs"},
    {"merkleRoot", Absent::kDefault},
    {"_merkleDirty"},
    {"_merkleLeafCount"},
    {"_twigMerkleCache"},
    {"_totalMessagesOnDisk"},
    {"unconfirmed_materialized", Absent::kDefault},
    {"integrity_degraded", Absent::kDefault},
    {"indexWindowDays"},
    {"indexStartIdx"},
    {"indexEvictionAt", Absent::kDefault},
    {"fullIndexBuilt"},
    {"fullIndexTotalDocs"},
    {"fullIndexLastDocId"},
    {"version"},
    {"timestamp"},
    {"deleted_entries", Absent::kDefault},
    {"restricted_entries", Absent::kDefault},
}};

// Looks the text up by position: F::kMerkleRoot is 5, and kFields[5] holds "merkleRoot". There is
// no range check, so only real enumerators may be passed.
constexpr std::string_view key(F field) { return kFields[static_cast<std::size_t>(field)].key; }

// --- Reading ---------------------------------------------------------------------------------

template <class T>
Status assign(Result<T> value, T& out) {
  // On failure the error moves on to the caller and `out` keeps its former value. T is deduced
  // from both parameters, so a reader whose result type differs from the member's, such as a
  // 64-bit count for a 32-bit field, does not compile instead of being narrowed silently.
  if (!value) return fail(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// Calls read_one(element) for each element of an array node.
template <class Fn>
Status for_each_element(const json::Node& node, Fn&& read_one) {
  // An empty array succeeds without a call to read_one. The first failing element ends the loop,
  // and whatever read_one stored for earlier elements stays in place.
  if (node.kind != json::Node::Kind::kArray) return state::invalid_type(node, "a sequence");
  for (const json::Node& element : node.elements) {
    if (Status status = read_one(element); !status) return status;
  }
  return {};
}

// A pair is a two-element array: [first, second].
template <class First, class Second>
Status read_pair(const json::Node& node, First&& read_first, Second&& read_second) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (node.kind != json::Node::Kind::kArray) return state::invalid_type(node, kExpected);
  const std::size_t n = node.elements.size();
  // The two length errors point at different places: for [1] the position is the end of the array,
  // where the second element is lacking, and for [1, 2, 3] it is that of the 3, the first element
  // too many.
  if (n < 2) {
    return fail("invalid length {}, expected {}{}", n, kExpected, json::position_text(node.end));
  }
  if (n > 2) {
    return fail("invalid length {}, expected {}{}", n, kExpected,
                json::position_text(node.elements[2].pos));
  }
  // The second element is looked at only after the first was read, so if both are bad the error
  // names the first.
  if (Status status = read_first(node.elements[0]); !status) return status;
  return read_second(node.elements[1]);
}

// Appends to `out` without clearing it and keeps duplicates; the list is empty at the start only
// because read_json resets the record first.
Status read_texts(const json::Node& node, std::vector<std::string>& out) {
  return for_each_element(node, [&](const json::Node& element) -> Status {
    auto text = state::read_text(element);
    if (!text) return fail(std::move(text.error()));
    out.push_back(std::move(*text));
    return {};
  });
}

template <class R>
Status read_records(const json::Node& node, std::vector<R>& out) {
  return for_each_element(node, [&](const json::Node& element) -> Status {
    // A new record for each element keeps values of one element from showing up in the next, and a
    // record that fails to read is never added.
    R record;
    if (Status status = read_json(element, record); !status) return status;
    out.push_back(std::move(record));
    return {};
  });
}

// Stores one field's value, chosen by its position in kFields. Scalars are overwritten but lists
// are appended to, so this expects a fresh record and at most one call per field. The switch has
// no default case, which lets compilers that check enum switches report a field added to F but not
// handled here.
Status read_field(TenantState& s, F field, const json::Node& v) {
  switch (field) {
    case F::kInitialized:
      return assign(state::read_bool(v), s.initialized);
    case F::kSessions:
      // Each element has the form ["id", {record}]. Ids are not checked for repeats: a second pair
      // with the same id is kept and written back, but find_session reaches only the first.
      return for_each_element(v, [&](const json::Node& element) -> Status {
        SessionEntry entry;
        Status status = read_pair(
            element,
            [&](const json::Node& id) { return assign(state::read_text(id), entry.first); },
            [&](const json::Node& info) { return read_json(info, entry.second); });
        if (!status) return status;
        s.sessions.push_back(std::move(entry));
        return {};
      });
    case F::kCheckpoints:
      return read_records(v, s.checkpoints);
    case F::kCheckpointDedupHashes:
      return for_each_element(v, [&](const json::Node& element) -> Status {
        auto text = state::read_text(element);
        if (!text) return fail(std::move(text.error()));
        // The set drops repeated hashes and sorts the rest, so a file listing "b", "a", "b" is
        // written back as "a", "b".
        s.checkpoint_dedup_hashes.insert(std::move(*text));
        return {};
      });
    case F::kTwigs:
      return read_records(v, s.twigs);
    case F::kMerkleRoot:
      return assign(state::read_optional_text(v), s.merkle_root);
    case F::kMerkleDirty:
      return assign(state::read_bool(v), s.merkle_dirty);
    case F::kMerkleLeafCount:
      return assign(state::read_count(v), s.merkle_leaf_count);
    case F::kTwigMerkleCache:
      return for_each_element(v, [&](const json::Node& element) -> Status {
        TwigMerkleCacheSlot slot;
        Status status = read_pair(
            element,
            [&](const json::Node& id) { return assign(state::read_count(id), slot.first); },
            [&](const json::Node& entry) { return read_json(entry, slot.second); });
        // Returning before the push_back keeps a half-read slot, with its id set but its entry
        // incomplete, out of the cache.
        if (!status) return status;
        s.twig_merkle_cache.push_back(std::move(slot));
        return {};
      });
    case F::kTotalMessagesOnDisk:
      return assign(state::read_count(v), s.total_messages_on_disk);
    case F::kUnconfirmedMaterialized:
      return assign(state::read_count(v), s.unconfirmed_materialized);
    case F::kIntegrityDegraded:
      return assign(state::read_bool(v), s.integrity_degraded);
    case F::kIndexWindowDays:
      return assign(state::read_u32(v), s.index_window_days);
    case F::kIndexStartIdx:
      return assign(state::read_count(v), s.index_start_idx);
    case F::kIndexEvictionAt:
      return assign(state::read_optional_text(v), s.index_eviction_at);
    case F::kFullIndexBuilt:
      return assign(state::read_bool(v), s.full_index_built);
    case F::kFullIndexTotalDocs:
      return assign(state::read_count(v), s.full_index_total_docs);
    case F::kFullIndexLastDocId:
      return assign(state::read_count(v), s.full_index_last_doc_id);
    case F::kVersion:
      return assign(state::read_text(v), s.version);
    case F::kTimestamp:
      return assign(state::read_text(v), s.timestamp);
    case F::kDeletedEntries:
      return read_texts(v, s.deleted_entries);
    case F::kRestrictedEntries:
      return read_texts(v, s.restricted_entries);
  }
  // Reached only for a value that is no enumerator of F; indexes that come from kFields run from 0
  // to 21 and return from the switch.
  return {};
}

// An absent text becomes an explicit null, so its key still appears in the view.
json::Value optional_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Takes the vectors as well as the hash set. Vectors keep their stored order, while the set comes
// out in ascending order.
json::Value texts_value(const auto& texts) {
  json::Value list = json::Value::array();
  for (const std::string& text : texts) list.push_back(text);
  return list;
}

template <class R>
json::Value records_value(const std::vector<R>& records) {
  // to_value is picked by record type, so a type used here needs its own overload.
  json::Value list = json::Value::array();
  for (const R& record : records) list.push_back(to_value(record));
  return list;
}

// Leaves the array open: the caller that made the writer has to close it.
void write_texts(json::ArrayWriter& a, const auto& texts) {
  for (const std::string& text : texts) a.element(text);
}

}  // namespace

// Only new records get their version here. A record read from a file takes both texts from that
// file, because read_json starts from a default TenantState and not from this function.
TenantState TenantState::create() {
  TenantState s;
  s.version = std::string(kStateVersion);
  s.timestamp = timeutil::now_rfc3339();
  return s;
}

std::string TenantState::serialize_pretty() const {
  std::string out;
  // Just a starting capacity; the string grows as needed for longer records.
  out.reserve(128);
  write_json(out, *this, json::Style::pretty_at(0));
  return out;
}

Result<TenantState> TenantState::deserialize(std::string_view text) {
  return parse_record<TenantState>(text);
}

// Builds a second form of the record apart from write_json, so a field added to one must be added
// to the other as well. The order of the assignments below has no effect on the key order of the
// result.
json::Value TenantState::serialize_view() const {
  json::Value v = json::Value::object();
  v[std::string(key(F::kInitialized))] = initialized;
  json::Value session_list = json::Value::array();
  for (const auto& [id, info] : sessions) {
    // The explicit array() fixes the pair's form as ["id", {record}], the same shape that
    // read_pair accepts.
    session_list.push_back(json::Value::array({json::Value(id), to_value(info)}));
  }
  v[std::string(key(F::kSessions))] = std::move(session_list);
  v[std::string(key(F::kCheckpoints))] = records_value(checkpoints);
  v[std::string(key(F::kCheckpointDedupHashes))] = texts_value(checkpoint_dedup_hashes);
  v[std::string(key(F::kTwigs))] = records_value(twigs);
  v[std::string(key(F::kMerkleRoot))] = optional_value(merkle_root);
  v[std::string(key(F::kMerkleDirty))] = merkle_dirty;
  v[std::string(key(F::kMerkleLeafCount))] = merkle_leaf_count;
  json::Value cache = json::Value::array();
  for (const auto& [twig_id, entry] : twig_merkle_cache) {
    cache.push_back(json::Value::array({json::Value(twig_id), to_value(entry)}));
  }
  v[std::string(key(F::kTwigMerkleCache))] = std::move(cache);
  v[std::string(key(F::kTotalMessagesOnDisk))] = total_messages_on_disk;
  v[std::string(key(F::kUnconfirmedMaterialized))] = unconfirmed_materialized;
  v[std::string(key(F::kIntegrityDegraded))] = integrity_degraded;
  v[std::string(key(F::kIndexWindowDays))] = index_window_days;
  v[std::string(key(F::kIndexStartIdx))] = index_start_idx;
  v[std::string(key(F::kIndexEvictionAt))] = optional_value(index_eviction_at);
  v[std::string(key(F::kFullIndexBuilt))] = full_index_built;
  v[std::string(key(F::kFullIndexTotalDocs))] = full_index_total_docs;
  v[std::string(key(F::kFullIndexLastDocId))] = full_index_last_doc_id;
  v[std::string(key(F::kVersion))] = version;
  v[std::string(key(F::kTimestamp))] = timestamp;
  v[std::string(key(F::kDeletedEntries))] = texts_value(deleted_entries);
  v[std::string(key(F::kRestrictedEntries))] = texts_value(restricted_entries);
  return v;
}

// Scans from the front and compares the recorded id, the pair's first half, so the cost grows with
// the number of sessions. The result points into the vector, and upsert_session may move its
// target when it appends.
SessionInfo* TenantState::find_session(std::string_view id) {
  for (auto& [session_id, info] : sessions) {
    if (session_id == id) return &info;
  }
  return nullptr;
}

const SessionInfo* TenantState::find_session(std::string_view id) const {
  // The cast is sound only while the other overload does nothing but read; the return type makes
  // the result const again.
  return const_cast<TenantState*>(this)->find_session(id);
}

void TenantState::upsert_session(std::string id, SessionInfo info) {
  // The lookup has to come before `id` is moved from. On a match the entry keeps its place and its
  // recorded id, and the id passed in is dropped.
  if (SessionInfo* known = find_session(id)) {
    *known = std::move(info);
    return;
  }
  sessions.emplace_back(std::move(id), std::move(info));
}

namespace {
// Compares against the whole list on each call, which preserves insertion order at a cost that
// grows with the list. `hash` is copied, so the view need not outlive the call.
void add_unique(std::vector<std::string>& list, std::string_view hash) {
  if (std::find(list.begin(), list.end(), hash) == list.end()) list.emplace_back(hash);
}
}  // namespace

// The deleted and restricted lists are independent: adding a hash to one does not remove it from
// the other.
void TenantState::add_deleted_entry(std::string_view hash) { add_unique(deleted_entries, hash); }

void TenantState::add_restricted_entry(std::string_view hash) {
  add_unique(restricted_entries, hash);
}

void TenantState::remove_restricted_entry(std::string_view hash) {
  // A hash that is not in the list leaves it unchanged.
  std::erase(restricted_entries, hash);
}

void TenantState::push_checkpoint(Checkpoint checkpoint) {
  checkpoints.push_back(std::move(checkpoint));
  // Normally one entry goes: 100 held plus one makes 101, so excess is 1. Reading does not trim,
  // so a file with 150 entries stays at 150 until the next push, which makes 151 and drops the
  // oldest 51. checkpoint_dedup_hashes is neither extended nor trimmed here.
  if (checkpoints.size() > kCheckpointCap) {
    const auto excess = static_cast<std::ptrdiff_t>(checkpoints.size() - kCheckpointCap);
    checkpoints.erase(checkpoints.begin(), checkpoints.begin() + excess);
  }
}

TwigMeta& TenantState::twig_meta_mut(std::uint64_t twig_id, std::string_view file) {
  for (TwigMeta& meta : twigs) {
    if (meta.twig_id == twig_id) return meta;
  }
  // Appending may reallocate the vector, so a reference from an earlier call must not be used
  // after a call that adds a new id.
  return twigs.emplace_back(TwigMeta{twig_id, std::string(file), 0});
}

// The byte layout is part of the stored data: changing a key, the key order or the spacing gives
// the same checkpoint another hash, and it no longer matches those already recorded. Session "a"
// of type "t" with 3 messages and no timestamp starts as
// {"sessionId":"a","type":"t","messageCount":3,"timestamp":"","snapshot": and goes on with the
// snapshot.
std::string dedup_hash(const Checkpoint& checkpoint) {
  // The texts go in unescaped on purpose: the stored hashes were made that way, and a checkpoint
  // is only compared with hashes made by this same rule.
  std::string text = R"({"sessionId":")";
  text += checkpoint.session_id;
  text += R"(","type":")";
  text += checkpoint.type;
  text += R"(","messageCount":)";
  json::write_integer(text, checkpoint.message_count);
  text += R"(,"timestamp":")";
  // The quotes are written either way, so an absent timestamp and an empty one give the same hash.
  if (checkpoint.timestamp) text += *checkpoint.timestamp;
  text += R"(","snapshot":)";
  json::write(text, checkpoint.snapshot.get());
  text += '}';
  return crypto::sha256_hex(text);
}

// The order of the calls is the key order in the file, so it has to follow F. The nested writers
// append to the same `out`, which is why each inner array is closed before its parent writes
// again.
void write_json(std::string& out, const TenantState& s, json::Style style) {
  json::ObjectWriter w(out, style);
  w.member(key(F::kInitialized), s.initialized);
  {
    json::ArrayWriter list(out, w.key(key(F::kSessions)));
    for (const auto& [id, info] : s.sessions) {
      // list.next() makes room for the pair within the list, and pair.next() does the same for the
      // record within the pair; the id must go first, as read_pair tells the halves apart by
      // position alone.
      json::ArrayWriter pair(out, list.next());
      pair.element(id);
      write_json(out, info, pair.next());
      pair.close();
    }
    list.close();
  }
  {
    json::ArrayWriter list(out, w.key(key(F::kCheckpoints)));
    for (const Checkpoint& checkpoint : s.checkpoints) write_json(out, checkpoint, list.next());
    list.close();
  }
  {
    json::ArrayWriter list(out, w.key(key(F::kCheckpointDedupHashes)));
    write_texts(list, s.checkpoint_dedup_hashes);
    list.close();
  }
  {
    json::ArrayWriter list(out, w.key(key(F::kTwigs)));
    for (const TwigMeta& meta : s.twigs) write_json(out, meta, list.next());
    list.close();
  }
  w.member(key(F::kMerkleRoot), s.merkle_root);
  w.member(key(F::kMerkleDirty), s.merkle_dirty);
  w.member(key(F::kMerkleLeafCount), s.merkle_leaf_count);
  {
    json::ArrayWriter list(out, w.key(key(F::kTwigMerkleCache)));
    for (const auto& [twig_id, entry] : s.twig_merkle_cache) {
      json::ArrayWriter pair(out, list.next());
      pair.element(twig_id);
      write_json(out, entry, pair.next());
      pair.close();
    }
    list.close();
  }
  w.member(key(F::kTotalMessagesOnDisk), s.total_messages_on_disk);
  w.member(key(F::kUnconfirmedMaterialized), s.unconfirmed_materialized);
  w.member(key(F::kIntegrityDegraded), s.integrity_degraded);
  // Widened to the type of the other counters; the value does not change.
  w.member(key(F::kIndexWindowDays), std::uint64_t{s.index_window_days});
  w.member(key(F::kIndexStartIdx), s.index_start_idx);
  w.member(key(F::kIndexEvictionAt), s.index_eviction_at);
  w.member(key(F::kFullIndexBuilt), s.full_index_built);
  w.member(key(F::kFullIndexTotalDocs), s.full_index_total_docs);
  w.member(key(F::kFullIndexLastDocId), s.full_index_last_doc_id);
  w.member(key(F::kVersion), s.version);
  w.member(key(F::kTimestamp), s.timestamp);
  {
    json::ArrayWriter list(out, w.key(key(F::kDeletedEntries)));
    write_texts(list, s.deleted_entries);
    list.close();
  }
  {
    json::ArrayWriter list(out, w.key(key(F::kRestrictedEntries)));
    write_texts(list, s.restricted_entries);
    list.close();
  }
  w.close();
}

Status read_json(const json::Node& node, TenantState& out) {
  // The reset does two jobs: it empties the lists that read_field appends to, so that a reused
  // `out` does not keep old entries, and it supplies the values of optional keys that are absent.
  out = TenantState{};
  return state::read_fields(node, "TenantState", kFields,
                            [&](std::size_t index, const json::Node& value) -> Status {
                              // The index is a position in kFields, which the cast turns back into
                              // the field: 4 becomes F::kTwigs.
                              return read_field(out, static_cast<F>(index), value);
                            });
}

}  // namespace velk

namespace velk::state {

Result<LoadedState> read_state_file(const stdfs::path& path) {
  Result<std::optional<std::string>> bytes = fs::read_file_if_exists(path);
  // Three outcomes stay apart from here on: a read error fails the call, a missing file returns an
  // empty LoadedState, and unusable content returns one with `damage` set. A caller must check
  // `damage` before it treats an absent state as a new core.
  if (!bytes) return fail("load_state read: {}", bytes.error().text);
  LoadedState loaded;
  // Tests whether the file was there, not whether it had content: an existing file of zero bytes
  // goes on to the parser.
  if (!*bytes) return loaded;
  // Checked ahead of parsing so that bad bytes get their own message and the parser sees only
  // valid UTF-8.
  if (!text::is_valid_utf8(**bytes)) {
    loaded.damage = "load_state read: file is not valid UTF-8";
    return loaded;
  }
  auto state = TenantState::deserialize(**bytes);
  if (!state) {
    loaded.damage = fmt::format("load_state parse: {}", state.error().text);
    return loaded;
  }
  loaded.state = std::move(*state);
  return loaded;
}

boost::asio::awaitable<Status> persist_state(stdfs::path core_dir, TenantState state) {
  // Not a coroutine itself: both arguments move into the overload below, whose frame then owns
  // them, so nothing refers back to this call's parameters.
  return persist_state(std::move(core_dir), std::move(state), fs::Durability::kReplacement);
}

boost::asio::awaitable<Status> persist_state(stdfs::path core_dir, TenantState state,
                                             fs::Durability durability) {
  // The directory must exist before the write, and a failure here ends the call with no file
  // touched. Both parameters are taken by value because they are needed after this suspension,
  // when the caller's own objects may be gone.
  Status made = co_await fs::ensure_dir(core_dir);
  if (!made) co_return fail(std::move(made.error()));
  // Only the written copy carries the time of the write; the caller's record keeps its own.
  state.timestamp = timeutil::now_rfc3339();
  // The text is complete before the write starts, so later changes to the core's record cannot
  // reach the file halfway.
  std::string text = state.serialize_pretty();
  Status written = co_await fs::atomic_write_json(core_dir / kStateFileName, std::move(text),
                                                  fs::FileMode::kDefault, durability);
  co_return written;
}

// g++ 12 at -O1 pairs Asio's recycling frame deallocator with the global operator new for this
// frame (a false positive; -O2 does not see it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<LoadedState>> load_state(stdfs::path core_dir) {
  // The job owns its path, so it does not depend on `core_dir` while it runs on another thread.
  // The blocking read happens there, leaving the coroutine's own thread free.
  auto job = [path = core_dir / kStateFileName] { return read_state_file(path); };
  Result<LoadedState> state = co_await rt::run_blocking(std::move(job));
  co_return state;
}
#pragma GCC diagnostic pop

}  // namespace velk::state
