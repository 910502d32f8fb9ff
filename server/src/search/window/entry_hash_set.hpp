#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A set of entry hash texts that a search asks two things of: whether it holds a text, and,
// for a twig line it knows only by the facts the twig line cache kept, whether any held text has
// the line's fingerprint (twig_hash_fingerprint()). A core keeps its deleted and restricted
// entries in two of these (tenant::HiddenEntries), so neither question builds anything per
// request.
namespace velk::search::window {

// The texts are owned, not views into the lists they mirror: those lists are vectors, whose
// reallocation would leave every view dangling. They are kept whole rather than as 32-byte
// digests because the lists take any text (a state file or an import may carry texts that are
// not 64 lowercase hex characters), and the fingerprint question needs the text's own hash.
// Cost: one node of 48 bytes, the text's heap block (80 bytes for a 64-character hash), a
// bucket of 8 bytes and 1 to 2 bytes of filter per text, about 138 bytes; bounded by the list
// the set mirrors.
//
// Not thread-safe; the owner's lock guards it.
class EntryHashSet {
 public:
  EntryHashSet() = default;
  // Every text of `hashes` once.
  explicit EntryHashSet(std::span<const std::string> hashes);
  EntryHashSet(std::initializer_list<std::string_view> hashes);

  [[nodiscard]] bool contains(std::string_view hash) const noexcept;
  // Whether some held text has twig_hash_fingerprint() `fingerprint`: false means none does;
  // true means one may (two texts can share a fingerprint), so the text must be compared.
  [[nodiscard]] bool has_fingerprint(std::uint64_t fingerprint) const noexcept;
  // Adds `hash`; false when it was held already.
  bool insert(std::string_view hash);
  // Removes `hash`; false when it was not held.
  bool erase(std::string_view hash);
  [[nodiscard]] std::size_t size() const noexcept { return by_fingerprint_.size(); }
  [[nodiscard]] bool empty() const noexcept { return by_fingerprint_.empty(); }

 private:
  // Keyed by the fingerprint, which is the text's std::hash, so that both questions are one
  // bucket lookup; std::hash<std::uint64_t> passes the key through.
  std::unordered_multimap<std::uint64_t, std::string> by_fingerprint_;
  // One bit per slot of a cheap hash's top bits, set for every held text (and, until the next
  // rebuild, for erased ones): most questions are about texts the set does not hold, and a
  // clear bit answers them without hashing the whole text, from a table of 8 to 16 bits a text,
  // small enough to stay in the processor's cache where the nodes do not. A window read asks
  // 5000 of them.
  std::vector<std::uint64_t> filter_;
  unsigned filter_shift_ = 64;  // 64 - log2(bits); 64 while there is no filter
  std::size_t stale_bits_ = 0;  // erased texts whose bits may still be set

  [[nodiscard]] bool may_hold(std::uint64_t fingerprint) const noexcept;
  void mark(std::uint64_t fingerprint) noexcept;
  // Sizes the filter for `room` texts and sets the bits of those held.
  void rebuild_filter(std::size_t room);
};

// A set that a reader keeps after the owner's lock is released (a streamed answer, a recall on
// the blocking pool). The owner never changes a set that such a snapshot still shares: it
// changes a private copy instead.
using EntryHashSetSnapshot = std::shared_ptr<const EntryHashSet>;

// One empty set shared by every snapshot that lists nothing. Never null.
[[nodiscard]] const EntryHashSetSnapshot& no_entry_hashes();

}  // namespace velk::search::window
