/*
 * Keeps per-message lookups in compact records, with ordinary maps as a fallback for what the
 * records cannot express. The position and source tables first try to decode an entry hash to a
 * digest: success leads to the digest index, failure to a map keyed by the text itself, so a key
 * lives in exactly one of the two. The source id table instead hashes its key with SHA-256 and
 * stores a record number handed out by a position table. That number means something only in that
 * table, so both carry a generation that is compared before the number is used. Record numbers
 * therefore have to stay fixed when keys are erased or the index grows.
 */
#include "tenant/message_tables.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/sha256.hpp"

namespace velk::tenant {
namespace {

constexpr std::uint32_t kEmptySlot = 0xFFFF'FFFF;
// Record numbers run from 0 to 0xFFFF'FFFE, so no real number can be mistaken for an empty slot
// or, in a source record, for kInTexts.
constexpr std::uint32_t kMaxRecords = kEmptySlot;
// A source record whose entry hash lives in SourceIdTable::texts_.
constexpr std::uint32_t kInTexts = 0xFFFF'FFFF;
constexpr std::size_t kChunkShift = 8;
constexpr std::size_t kChunkRecords = std::size_t{1} << kChunkShift;
// Has to be a power of two: slot counts start here and only double, and probing wraps with a mask
// of the count minus one.
constexpr std::size_t kMinSlots = 16;
// An EntryRecord whose position lies in EntryPositionTable::odd_positions_. Spells the last 32-bit
// sequence number, which a table of at most kMaxRecords records reaches only when positions skip
// (a damaged twig file), as every larger one does.
constexpr std::uint32_t kOddPosition = 0xFFFF'FFFF;

// The sequence number that stands for `position` in an EntryRecord; none when there is none, it
// needs more than 32 bits or it is the mark kOddPosition.
std::optional<std::uint32_t> packed_position(TwigPosition position) noexcept {
  // Without this check two positions would share a number: twig 5 at 2048 gives 12288, which
  // decodes as twig 6 at 0.
  if (position.twig_pos >= kTwigCapacity) return std::nullopt;
  // Divides instead of multiplying, so a huge twig_id is rejected before sequence() could wrap
  // around 64 bits. The subtraction cannot underflow, as twig_pos is already below the capacity.
  if (position.twig_id > (kOddPosition - position.twig_pos) / kTwigCapacity) return std::nullopt;
  const std::uint64_t sequence = position.sequence();
  // Catches the one value the division lets through: twig 2097151 at 2047 is exactly 0xFFFF'FFFF,
  // the mark itself.
  if (sequence >= kOddPosition) return std::nullopt;
  return static_cast<std::uint32_t>(sequence);
}

// Spreads every input bit over the word. The multiplications carry changes only upwards, so the
// shifts bring high bits back down, which matters because the index takes its slot from the lowest
// bits. Each step is reversible, so two different words never give the same result.
std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xBF58'476D'1CE4'E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D0'49BB'1331'11EBULL;
  x ^= x >> 31;
  return x;
}

// All 32 bytes count: entry hashes read from files need not be random, so their first bytes
// alone could pile up on one slot.
std::uint64_t slot_hash(const Digest& digest) noexcept {
  std::uint64_t words[4];
  std::memcpy(words, digest.data(), sizeof words);
  return mix(words[0] ^ mix(words[1] ^ mix(words[2] ^ mix(words[3]))));
}

// The value of each lowercase hexadecimal digit, -1 for every other byte: a load decodes the
// entry hash of every twig line, and a table keeps that loop free of branches.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  // Filled with -1 first, so that only the sixteen digits set below count as valid; 'c', for
  // example, becomes 12.
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return values;
}();

// What a std::unordered_map holds on the heap: its buckets, one node per element (the link, the
// element and the cached hash), and the text of a key too long for the string's own buffer.
template <class Key, class Value, class Hash>
std::size_t map_bytes(const std::unordered_map<Key, Value, Hash>& map,
                      std::size_t (*extra)(const Key&, const Value&)) noexcept {
  // An estimate from the usual node layout, as the standard library does not report what a map
  // allocates.
  std::size_t bytes = map.bucket_count() * sizeof(void*);
  for (const auto& [key, value] : map) {
    bytes += sizeof(void*) + sizeof(std::pair<const Key, Value>) + sizeof(std::size_t) +
             extra(key, value);
  }
  return bytes;
}

std::size_t text_bytes(const std::string& text) noexcept {
  // The capacity of an empty string is the size of the built-in buffer; only a larger capacity
  // means a heap block, which also holds the terminating NUL.
  const std::string empty;
  return text.capacity() > empty.capacity() ? text.capacity() + 1 : 0;
}

std::uint64_t next_generation() noexcept {
  // Starts at 1 because SourceIdTable uses 0 for "no table yet". Relaxed order is enough: the
  // numbers only have to differ, and no other data is published through them.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::optional<Digest> digest_from_hex(std::string_view hex) noexcept {
  Digest digest;
  // Checked before the loop, which reads hex[2 * i + 1] without a bounds check of its own.
  if (hex.size() != 2 * digest.size()) return std::nullopt;
  int invalid = 0;  // negative once any digit was not one
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The cast keeps bytes past ASCII from becoming a negative index where char is signed.
    const int high = kHexValues[static_cast<unsigned char>(hex[2 * i])];
    const int low = kHexValues[static_cast<unsigned char>(hex[2 * i + 1])];
    // Or-ing in a -1 sets the sign bit for good, so one test after the loop covers all 64 digits.
    // "a3" gives 10 and 3, hence the byte 163; a bad digit yields a meaningless byte that is
    // dropped with the rest.
    invalid |= high | low;
    digest[i] = static_cast<std::uint8_t>((high & 0xF) << 4 | (low & 0xF));
  }
  if (invalid < 0) return std::nullopt;
  return digest;
}

bool is_entry_hash(std::string_view text) noexcept { return digest_from_hex(text).has_value(); }

std::string digest_to_hex(const Digest& digest) { return crypto::digest_hex(digest); }

namespace detail {

std::size_t DigestHash::operator()(const Digest& digest) const noexcept {
  return static_cast<std::size_t>(slot_hash(digest));
}

template <class Record>
std::optional<typename DigestIndex<Record>::Ref> DigestIndex<Record>::find(
    const Digest& key) const noexcept {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  // Ends: the index is never more than 3/4 full, so an empty slot comes.
  for (std::size_t i = slot_hash(key) & mask;; i = (i + 1) & mask) {
    const Ref ref = slots_[i];
    if (ref == kEmptySlot) return std::nullopt;
    if (at(ref).key == key) return ref;
  }
}

template <class Record>
typename DigestIndex<Record>::Ref DigestIndex<Record>::find_or_append(const Digest& key) {
  // Grows before probing, so the slot found below stays valid and at least one slot is empty to
  // end the probe. With 16 slots the 12th key still fits (48 > 48 is false) and the 13th doubles
  // them (52 > 48). An empty table gets its first 16 slots here. The test does not know yet
  // whether the key is present, so asking for a held key can grow the index too.
  if ((size_ + 1) * 4 > slots_.size() * 3) rehash(std::max(kMinSlots, slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_hash(key) & mask;
  for (; slots_[i] != kEmptySlot; i = (i + 1) & mask) {
    if (at(slots_[i]).key == key) return slots_[i];
  }
  // One more record would be numbered kEmptySlot, and its slot would read as free.
  if (records_ >= kMaxRecords) std::abort();
  if (chunks_.empty() || chunks_.back().size() == kChunkRecords) {
    chunks_.emplace_back();
    // The first chunk grows as a small table needs; later ones are full-sized at once.
    if (chunks_.size() > 1) chunks_.back().reserve(kChunkRecords);
  }
  Record& record = chunks_.back().emplace_back();
  record.key = key;
  // Numbers count records ever appended, not keys held, so a key that returns after an erase gets
  // a new number and its old record is left behind.
  const auto ref = static_cast<Ref>(records_++);
  slots_[i] = ref;
  ++size_;
  return ref;
}

template <class Record>
bool DigestIndex<Record>::erase(const Digest& key) noexcept {
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot_hash(key) & mask;
  for (;; hole = (hole + 1) & mask) {
    if (slots_[hole] == kEmptySlot) return false;
    if (at(slots_[hole]).key == key) break;
  }
  // Simply emptying the slot is not enough: find stops at the first empty slot and would miss keys
  // that had been pushed past this one.
  slots_[hole] = kEmptySlot;
  --size_;
  // Backward shift: a later key of the same run moves into the hole unless its own slot lies
  // cyclically after the hole, so that every key stays reachable from its slot without gaps.
  for (std::size_t j = (hole + 1) & mask; slots_[j] != kEmptySlot; j = (j + 1) & mask) {
    const std::size_t home = slot_hash(at(slots_[j]).key) & mask;
    // Two forms because a run can wrap past the end. With the hole at 5, a key at 6 whose home is
    // 5 moves, while one whose home is 6 stays. With the hole at 15 of 16 slots, a key at 1 with
    // home 0 stays, while one with home 14 moves.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    slots_[j] = kEmptySlot;
    hole = j;
  }
  return true;
}

template <class Record>
Record& DigestIndex<Record>::at(Ref ref) noexcept {
  // Number 600 is record 88 of chunk 2, since 600 = 2 * 256 + 88. The number is not checked, so it
  // must come from this index.
  return chunks_[ref >> kChunkShift][ref & (kChunkRecords - 1)];
}

template <class Record>
const Record& DigestIndex<Record>::at(Ref ref) const noexcept {
  return chunks_[ref >> kChunkShift][ref & (kChunkRecords - 1)];
}

template <class Record>
std::size_t DigestIndex<Record>::memory_bytes() const noexcept {
  // Counts capacity rather than use, and records of erased keys as well, since erase never frees
  // them.
  std::size_t bytes = slots_.capacity() * sizeof(Ref) + chunks_.capacity() * sizeof(chunks_[0]);
  for (const std::vector<Record>& chunk : chunks_) bytes += chunk.capacity() * sizeof(Record);
  return bytes;
}

template <class Record>
void DigestIndex<Record>::reserve(std::size_t keys) {
  // Never shrinks. The loop doubles until the 3/4 limit holds: 100 keys need 256 slots, because
  // 128 would allow only 96.
  std::size_t slots = std::max(kMinSlots, slots_.size());
  while (keys * 4 > slots * 3) slots *= 2;
  if (slots != slots_.size()) rehash(slots);
}

template <class Record>
void DigestIndex<Record>::prefetch_slot(const Digest& key) const noexcept {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[slot_hash(key) & (slots_.size() - 1)]);
}

template <class Record>
void DigestIndex<Record>::prefetch_occupant(const Digest& key) const noexcept {
  if (slots_.empty()) return;
  // Reads the slot itself, which is why prefetch_slot should have run some time before. Only the
  // home slot is considered; a key that was pushed further along gets no hint for its own record.
  const Ref ref = slots_[slot_hash(key) & (slots_.size() - 1)];
  if (ref != kEmptySlot) __builtin_prefetch(&at(ref));
}

template <class Record>
void DigestIndex<Record>::rehash(std::size_t slot_count) {
  // Only slots are rebuilt, so record numbers survive. Keys already erased have no slot in the old
  // array and do not come back. The count has to be a power of two with room to spare, or the mask
  // and the probe loop below would fail.
  const std::vector<Ref> old = std::exchange(slots_, std::vector<Ref>(slot_count, kEmptySlot));
  const std::size_t mask = slots_.size() - 1;
  for (const Ref ref : old) {
    if (ref == kEmptySlot) continue;
    // No key comparison is needed, as the keys in the old index are already distinct.
    std::size_t i = slot_hash(at(ref).key) & mask;
    while (slots_[i] != kEmptySlot) i = (i + 1) & mask;
    slots_[i] = ref;
  }
}

// The member templates are defined in this source file, so other translation units can link only
// against the record types instantiated here; a new record type needs its own line.
template class DigestIndex<EntryRecord>;
template class DigestIndex<SourceRecord>;
template class DigestIndex<EntrySourceRecord>;

}  // namespace detail

// ---- EntryPositionTable ----

EntryPositionTable::EntryPositionTable() : generation_(next_generation()) {}

std::optional<TwigPosition> EntryPositionTable::find(std::string_view entry_hash) const {
  if (const std::optional<Digest> digest = digest_from_hex(entry_hash)) {
    const std::optional<std::uint32_t> ref = digests_.find(*digest);
    if (!ref) return std::nullopt;
    // The mark is tested before decoding, since as a number it would read as twig 2097151 at 2047.
    // Any other value splits back by division: 2053 is twig 1 at 5.
    const std::uint32_t sequence = digests_.at(*ref).sequence;
    if (sequence == kOddPosition) return odd_positions_.at(*digest);
    return TwigPosition{sequence / kTwigCapacity, sequence % kTwigCapacity};
  }
  const auto it = other_keys_.find(std::string(entry_hash));
  if (it == other_keys_.end()) return std::nullopt;
  return it->second;
}

void EntryPositionTable::insert(std::string_view entry_hash, TwigPosition position) {
  if (const std::optional<Digest> digest = digest_from_hex(entry_hash)) {
    // A new record starts with sequence 0, not the mark, so store handles new and known hashes
    // alike.
    store(digests_.at(digests_.find_or_append(*digest)).sequence, *digest, position);
    return;
  }
  other_keys_.insert_or_assign(std::string(entry_hash), position);
}

bool EntryPositionTable::insert_if_absent(std::string_view entry_hash, TwigPosition position) {
  if (const std::optional<Digest> digest = digest_from_hex(entry_hash)) {
    return store_if_absent(*digest, position);
  }
  return other_keys_.try_emplace(std::string(entry_hash), position).second;
}

bool EntryPositionTable::store_if_absent(const Digest& digest, TwigPosition position) {
  const std::size_t held = digests_.size();
  const std::uint32_t ref = digests_.find_or_append(digest);
  // An unchanged size means the key was already there, which saves a separate lookup. The held
  // position must then be left alone.
  if (digests_.size() == held) return false;
  store(digests_.at(ref).sequence, digest, position);
  return true;
}

void EntryPositionTable::insert_absent(std::span<const std::pair<Digest, TwigPosition>> entries) {
  // Far enough ahead for the fetch of a slot, then of the record in it, to land before the
  // entry is stored; the slot's address holds until the index grows, which reserve rules out.
  constexpr std::size_t kAhead = 8;
  // An upper bound: keys that repeat or are already held are counted as if they were new.
  digests_.reserve(digests_.size() + entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entry 20 has its slot fetched at step 4 and its record at step 12, and is stored at step 20.
    // The first entries of a batch get fewer hints or none, which costs time but changes no
    // result.
    if (i + 2 * kAhead < entries.size()) digests_.prefetch_slot(entries[i + 2 * kAhead].first);
    if (i + kAhead < entries.size()) digests_.prefetch_occupant(entries[i + kAhead].first);
    store_if_absent(entries[i].first, entries[i].second);
  }
}

void EntryPositionTable::store(std::uint32_t& sequence, const Digest& digest,
                               TwigPosition position) {
  if (const std::optional<std::uint32_t> packed = packed_position(position)) {
    // Read before the field is overwritten: only the old mark tells that a map entry exists and
    // has to go.
    if (sequence == kOddPosition) odd_positions_.erase(digest);
    sequence = *packed;
  } else {
    sequence = kOddPosition;
    odd_positions_.insert_or_assign(digest, position);
  }
}

bool EntryPositionTable::erase(std::string_view entry_hash) {
  if (const std::optional<Digest> digest = digest_from_hex(entry_hash)) {
    if (!digests_.erase(*digest)) return false;
    // Has to happen here: if the hash returns, it gets a fresh record without the mark, and store
    // would then not remove the leftover.
    odd_positions_.erase(*digest);
    return true;
  }
  return other_keys_.erase(std::string(entry_hash)) > 0;
}

std::size_t EntryPositionTable::size() const noexcept {
  return digests_.size() + other_keys_.size();
}

std::size_t EntryPositionTable::memory_bytes() const noexcept {
  return digests_.memory_bytes() +
         map_bytes<Digest, TwigPosition, detail::DigestHash>(
             odd_positions_, [](const Digest&, const TwigPosition&) { return std::size_t{0}; }) +
         map_bytes<std::string, TwigPosition, std::hash<std::string>>(
             other_keys_,
             [](const std::string& key, const TwigPosition&) { return text_bytes(key); });
}

void EntryPositionTable::reserve(std::size_t count) {
  // `count` covers both kinds of key, and those in the map need no index room. The test avoids an
  // unsigned underflow when the map alone holds more.
  digests_.reserve(count > other_keys_.size() ? count - other_keys_.size() : 0);
}

std::optional<std::uint32_t> EntryPositionTable::record_of(std::string_view entry_hash) const {
  const std::optional<Digest> digest = digest_from_hex(entry_hash);
  // Keys in other_keys_ have no record number, so SourceIdTable keeps such hashes as text even
  // when this table holds them.
  if (!digest) return std::nullopt;
  return digests_.find(*digest);
}

std::string EntryPositionTable::entry_hash_of(std::uint32_t record) const {
  // Also works for a hash erased since, because erase leaves the record and its key in place.
  return digest_to_hex(digests_.at(record).key);
}

// ---- SourceIdTable ----

std::optional<std::string> SourceIdTable::find(std::string_view source_id,
                                               const EntryPositionTable& entries) const {
  const Digest key = crypto::sha256(source_id);
  const std::optional<std::uint32_t> ref = digests_.find(key);
  if (!ref) return std::nullopt;
  return entry_hash_of(key, digests_.at(*ref), entries);
}

std::optional<std::string> SourceIdTable::entry_hash_of(const Digest& key,
                                                        const detail::SourceRecord& record,
                                                        const EntryPositionTable& entries) const {
  if (record.entry != kInTexts) {
    // Record numbers of another table name other messages: better unknown than wrong.
    if (entries.generation_ != entries_generation_) return std::nullopt;
    return entries.entry_hash_of(record.entry);
  }
  const auto text = texts_.find(key);
  if (text == texts_.end()) return std::nullopt;
  return text->second;
}

std::optional<std::string> SourceIdTable::insert(std::string_view source_id,
                                                 std::string_view entry_hash,
                                                 const EntryPositionTable& entries) {
  const Digest key = crypto::sha256(source_id);
  // The first insert binds this table to the position table it was given, until clear() resets it.
  // Hashes that come with a table of another generation are kept as text.
  if (entries_generation_ == 0) entries_generation_ = entries.generation_;
  std::optional<std::uint32_t> entry;
  if (entries.generation_ == entries_generation_) entry = entries.record_of(entry_hash);
  const std::size_t known = digests_.size();
  detail::SourceRecord& record = digests_.at(digests_.find_or_append(key));
  std::optional<std::string> previous;
  // Has to be read before the record is overwritten below. The size tells a known source id from
  // one just appended, whose entry of 0 would otherwise pass for record number 0.
  if (digests_.size() == known) previous = entry_hash_of(key, record, entries);
  if (entry) {
    record.entry = *entry;
    // Drops the text left from an earlier insert; without a kInTexts mark nothing would read it
    // again.
    texts_.erase(key);
    return previous;
  }
  record.entry = kInTexts;
  texts_.insert_or_assign(key, std::string(entry_hash));
  return previous;
}

// Also resets the generation to 0, so the next insert may bind to a different position table.
void SourceIdTable::clear() { *this = SourceIdTable(); }

std::size_t SourceIdTable::memory_bytes() const noexcept {
  return digests_.memory_bytes() +
         map_bytes<Digest, std::string, detail::DigestHash>(
             texts_, [](const Digest&, const std::string& text) { return text_bytes(text); });
}

// ---- EntrySourceTable ----

std::optional<std::string> EntrySourceTable::find(std::string_view entry_hash) const {
  if (const std::optional<Digest> digest = digest_from_hex(entry_hash)) {
    const std::optional<std::uint32_t> ref = digests_.find(*digest);
    if (!ref) return std::nullopt;
    // Copied out, as the view points into texts_, which can move when a later insert appends to
    // it.
    return std::string(text_of(digests_.at(*ref)));
  }
  const auto it = other_keys_.find(std::string(entry_hash));
  if (it == other_keys_.end()) return std::nullopt;
  return it->second;
}

void EntrySourceTable::insert(std::string_view entry_hash, std::string_view source_id,
                              std::optional<std::string_view> previous) {
  // Skipped when the hash is unchanged, so that storing the same pair again keeps its record and
  // adds no text.
  if (previous && *previous != entry_hash) erase_if_names(*previous, source_id);
  if (const std::optional<Digest> digest = digest_from_hex(entry_hash)) {
    detail::EntrySourceRecord& record = digests_.at(digests_.find_or_append(*digest));
    // A new record has offset and size 0 and so already spells the empty source id; storing an
    // empty one ends here with nothing appended.
    if (record.text_size == source_id.size() && text_of(record) == source_id) return;
    // Taken before the append, when the buffer's size is where the new text will start. A text
    // that is replaced stays in the buffer unreferenced.
    record.text_at = texts_.size();
    record.text_size = static_cast<std::uint32_t>(source_id.size());
    texts_.append(source_id);
    return;
  }
  other_keys_.insert_or_assign(std::string(entry_hash), std::string(source_id));
}

void EntrySourceTable::erase_if_names(std::string_view entry_hash, std::string_view source_id) {
  if (const std::optional<Digest> digest = digest_from_hex(entry_hash)) {
    const std::optional<std::uint32_t> ref = digests_.find(*digest);
    // The comparison protects an entry that another source id has taken over since: it no longer
    // belongs to the id that is moving away.
    if (ref && text_of(digests_.at(*ref)) == source_id) digests_.erase(*digest);
    return;
  }
  const auto it = other_keys_.find(std::string(entry_hash));
  if (it != other_keys_.end() && it->second == source_id) other_keys_.erase(it);
}

std::string_view EntrySourceTable::text_of(const detail::EntrySourceRecord& record) const noexcept {
  // With "turn-1" and "turn-22" stored in that order, the second record holds offset 6 and size 7.
  // Offsets stay right when the buffer is reallocated, where pointers would not.
  return std::string_view(texts_).substr(record.text_at, record.text_size);
}

void EntrySourceTable::clear() { *this = EntrySourceTable(); }

std::size_t EntrySourceTable::size() const noexcept { return digests_.size() + other_keys_.size(); }

std::size_t EntrySourceTable::memory_bytes() const noexcept {
  return digests_.memory_bytes() + text_bytes(texts_) +
         map_bytes<std::string, std::string, std::hash<std::string>>(
             other_keys_, [](const std::string& key, const std::string& text) {
               return text_bytes(key) + text_bytes(text);
             });
}

}  // namespace velk::tenant
