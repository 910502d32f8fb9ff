#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "twig/twig.hpp"

// The two tables of a resident core that keep an entry for every message it has stored or loaded,
// window or not: where an entry hash lies in the twig files, and which entry hash a turn id
// ("sourceId") was stored under. Nothing trims them while the core stays resident, so they hold
// 32-byte binary digests in flat records instead of strings in nodes. What bounds them: an entry
// costs its record (36 bytes) and 4 bytes per index slot, with the index between 3/8 and 3/4
// full, so at most 47 bytes, plus one partly filled chunk of records per table. Only entry hashes
// that are not 64 lowercase hex characters (the load takes any text a twig line holds), and
// positions past a twig's 2048 messages or past 32-bit sequence numbers (a damaged twig file),
// cost a node each, in small maps beside the records.
//
// Not thread-safe: the core's lock guards them like every other field of the Core.
namespace velk::tenant {

// Messages per twig file: message n lies in twig n / 2048 at position n % 2048.
using twig::kTwigCapacity;

// Where a message lies in the twig files.
struct TwigPosition {
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;

  // The message's sequence number in its core: twig_id * 2048 + twig_pos.
  [[nodiscard]] std::uint64_t sequence() const noexcept {
    return twig_id * kTwigCapacity + twig_pos;
  }
  friend bool operator==(const TwigPosition&, const TwigPosition&) = default;
};

// A 32-byte digest: an entry hash in binary, or the SHA-256 of a source id.
using Digest = std::array<std::uint8_t, 32>;

// The digest that `hex` spells when it is exactly 64 lowercase hexadecimal characters, as every
// entry hash this system computes is; none for any other text. Pure.
[[nodiscard]] std::optional<Digest> digest_from_hex(std::string_view hex) noexcept;

// Whether `text` has the form of an entry hash: exactly 64 lowercase hexadecimal characters, the
// texts digest_from_hex decodes. Pure.
[[nodiscard]] bool is_entry_hash(std::string_view text) noexcept;

// The 64 lowercase hexadecimal characters of `digest`. Pure.
[[nodiscard]] std::string digest_to_hex(const Digest& digest);

namespace detail {

struct DigestHash {
  [[nodiscard]] std::size_t operator()(const Digest& digest) const noexcept;
};

// Records appended to chunks of 256, found through an open-addressing index of 32-bit record
// numbers (linear probing, power-of-two size, at most 3/4 full). A record keeps its number for
// the life of the table, also after its key is erased, so that a number can name a record from
// outside. Growing the index re-reads every record's key; chunks never move their records.
template <class Record>
class DigestIndex {
 public:
  using Ref = std::uint32_t;

  [[nodiscard]] std::optional<Ref> find(const Digest& key) const noexcept;
  // The record of `key`, appended with `key` and the rest value-initialised when absent. Aborts
  // at the 2^32 - 1st record: over 140 GiB of records, far past any memory a core gets.
  Ref find_or_append(const Digest& key);
  // Takes `key` out of the index; its record stays. False when it was not in the index.
  bool erase(const Digest& key) noexcept;
  [[nodiscard]] Record& at(Ref ref) noexcept;
  [[nodiscard]] const Record& at(Ref ref) const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return size_; }  // keys in the index
  [[nodiscard]] std::size_t memory_bytes() const noexcept;
  // Index room for `keys` keys without growing.
  void reserve(std::size_t keys);
  // Hints that `key` is looked up soon: its first slot, then, once that is near, the record
  // that slot holds, so that a caller with many keys has their memory fetched ahead. Change
  // nothing.
  void prefetch_slot(const Digest& key) const noexcept;
  void prefetch_occupant(const Digest& key) const noexcept;

 private:
  void rehash(std::size_t slot_count);

  std::vector<std::vector<Record>> chunks_;
  std::vector<Ref> slots_;
  std::size_t size_ = 0;
  std::size_t records_ = 0;
};

// A position as its sequence number (TwigPosition::sequence), 4 bytes instead of 16: a table
// holds fewer than 2^32 records, so only a damaged twig file gives a larger one. A position that
// no 32-bit sequence number spells (a twig_pos of 2048 or more, or a sequence of 2^32 - 1 or
// more) is kept in EntryPositionTable::odd_positions_ instead, marked kOddPosition here.
struct EntryRecord {
  Digest key{};
  std::uint32_t sequence{};
};

struct SourceRecord {
  Digest key{};           // SHA-256 of the source id
  std::uint32_t entry{};  // record number in the EntryPositionTable, or kInTexts
};

struct EntrySourceRecord {
  Digest key{};               // the entry hash
  std::uint64_t text_at{};    // where its source id starts in EntrySourceTable::texts_
  std::uint32_t text_size{};  // and its length in bytes
};

}  // namespace detail

// entry hash -> where its message lies.
class EntryPositionTable {
 public:
  EntryPositionTable();

  // The position stored for `entry_hash`; none when the table does not hold it.
  [[nodiscard]] std::optional<TwigPosition> find(std::string_view entry_hash) const;
  [[nodiscard]] bool contains(std::string_view entry_hash) const {
    return find(entry_hash).has_value();
  }
  // Stores entry_hash -> position; a hash the table holds gets the new position.
  void insert(std::string_view entry_hash, TwigPosition position);
  // Stores entry_hash -> position unless the table holds entry_hash, whose position stays; true
  // when it stored. One lookup, for a caller that would otherwise ask contains() first.
  bool insert_if_absent(std::string_view entry_hash, TwigPosition position);
  // insert_if_absent of each entry in order, for entry hashes of 64 lowercase hex characters
  // already decoded (digest_from_hex). The table's memory is asked for several entries ahead,
  // so that a load storing every line of a file waits for one miss at a time less often.
  void insert_absent(std::span<const std::pair<Digest, TwigPosition>> entries);
  // Forgets `entry_hash`; false when the table did not hold it.
  bool erase(std::string_view entry_hash);
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // Heap bytes held, unused capacity included; nodes of the map beside the records counted with
  // their buckets and key texts.
  [[nodiscard]] std::size_t memory_bytes() const noexcept;
  // Index room for `count` entries in all, so that a load of many messages grows it once.
  void reserve(std::size_t count);

 private:
  friend class SourceIdTable;
  [[nodiscard]] std::optional<std::uint32_t> record_of(std::string_view entry_hash) const;
  [[nodiscard]] std::string entry_hash_of(std::uint32_t record) const;
  void store(std::uint32_t& sequence, const Digest& digest, TwigPosition position);
  bool store_if_absent(const Digest& digest, TwigPosition position);

  // Tells tables apart, so that a SourceIdTable never reads its record numbers in another
  // table than the one that gave them out. A copy keeps it: its records are the same.
  std::uint64_t generation_;
  detail::DigestIndex<detail::EntryRecord> digests_;
  // Positions of digests_ records marked kOddPosition; empty unless a twig file was damaged.
  std::unordered_map<Digest, TwigPosition, detail::DigestHash> odd_positions_;
  std::unordered_map<std::string, TwigPosition> other_keys_;  // not 64 lowercase hex characters
};

// source id -> the entry hash of the message stored under it. A source id is kept as its SHA-256
// only, so the table cannot list its source ids; two different ids would need a SHA-256
// collision to meet, so a match is always the same source id. The entry hash is kept as the
// number of its record in the core's EntryPositionTable, which every message's entry hash is
// recorded in before its source id; an entry hash that table does not hold is kept as text.
class SourceIdTable {
 public:
  // The entry hash stored for `source_id`, read through `entries`, the table the inserts were
  // given; none when the source id is unknown.
  [[nodiscard]] std::optional<std::string> find(std::string_view source_id,
                                                const EntryPositionTable& entries) const;
  // Stores source_id -> entry_hash; a known source id gets the new entry hash. Returns what find
  // gave for source_id before the insert, so that a caller that needs both hashes it once.
  std::optional<std::string> insert(std::string_view source_id, std::string_view entry_hash,
                                    const EntryPositionTable& entries);
  void clear();
  [[nodiscard]] std::size_t size() const noexcept { return digests_.size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // Heap bytes held, as EntryPositionTable::memory_bytes counts them.
  [[nodiscard]] std::size_t memory_bytes() const noexcept;

 private:
  [[nodiscard]] std::optional<std::string> entry_hash_of(const Digest& key,
                                                         const detail::SourceRecord& record,
                                                         const EntryPositionTable& entries) const;

  std::uint64_t entries_generation_ = 0;  // of the EntryPositionTable the records name; 0: none
  detail::DigestIndex<detail::SourceRecord> digests_;
  std::unordered_map<Digest, std::string, detail::DigestHash> texts_;  // records marked kInTexts
};

// entry hash -> a source id stored under it: the way back that SourceIdTable, which keeps only
// the source ids' digests, cannot give. Kept in step with the core's SourceIdTable by every
// insert there (tenant::store_source_id), so an entry hash names a source id only while that
// source id still names the entry hash; of several source ids stored under one entry hash the
// latest is kept. The source ids' texts are appended back to back to one buffer, an entry
// costing its record (48 bytes), its index slot and its text; a text is appended again only when
// a source id moves to another entry hash, so the buffer is bounded by the texts stored.
class EntrySourceTable {
 public:
  // The source id stored for `entry_hash`; none when the table holds none for it.
  [[nodiscard]] std::optional<std::string> find(std::string_view entry_hash) const;
  // Stores entry_hash -> source_id. `previous` is the entry hash source_id named before this
  // insert, if any: when it is another hash and still names source_id here, it is forgotten.
  void insert(std::string_view entry_hash, std::string_view source_id,
              std::optional<std::string_view> previous);
  void clear();
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // Heap bytes held, as EntryPositionTable::memory_bytes counts them.
  [[nodiscard]] std::size_t memory_bytes() const noexcept;

 private:
  [[nodiscard]] std::string_view text_of(const detail::EntrySourceRecord& record) const noexcept;
  void erase_if_names(std::string_view entry_hash, std::string_view source_id);

  detail::DigestIndex<detail::EntrySourceRecord> digests_;
  std::string texts_;
  std::unordered_map<std::string, std::string> other_keys_;  // not 64 lowercase hex characters
};

}  // namespace velk::tenant
