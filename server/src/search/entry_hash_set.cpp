/*
 * Keeps a set of hash strings keyed by a numeric fingerprint of each, so a lookup compares full
 * text only among entries sharing that fingerprint. Both constructors fill it through insert(),
 * which asks contains() first, so no string is held twice.
 */
#include "search/entry_hash_set.hpp"

#include "search/twig_line_cache.hpp"

namespace velk::search::engine {

EntryHashSet::EntryHashSet(std::span<const std::string> hashes) {
  by_fingerprint_.reserve(hashes.size());
  for (const std::string& hash : hashes) insert(hash);
}

EntryHashSet::EntryHashSet(std::initializer_list<std::string_view> hashes) {
  for (const std::string_view hash : hashes) insert(hash);
}

bool EntryHashSet::contains(std::string_view hash) const noexcept {
  // Most cores list nothing: no hash of the text then.
  if (by_fingerprint_.empty()) return false;
  const auto [first, last] = by_fingerprint_.equal_range(twig_hash_fingerprint(hash));
  for (auto it = first; it != last; ++it) {
    if (it->second == hash) return true;
  }
  return false;
}

// True may come from a different hash with the same fingerprint; only contains() settles it.
bool EntryHashSet::has_fingerprint(std::uint64_t fingerprint) const noexcept {
  return by_fingerprint_.contains(fingerprint);
}

bool EntryHashSet::insert(std::string_view hash) {
  if (contains(hash)) return false;
  by_fingerprint_.emplace(twig_hash_fingerprint(hash), std::string(hash));
  return true;
}

bool EntryHashSet::erase(std::string_view hash) {
  const auto [first, last] = by_fingerprint_.equal_range(twig_hash_fingerprint(hash));
  for (auto it = first; it != last; ++it) {
    if (it->second == hash) {
      // One removal is enough because insert() refuses duplicates, and `it` is invalid afterwards.
      by_fingerprint_.erase(it);
      return true;
    }
  }
  return false;
}

const EntryHashSetSnapshot& no_entry_hashes() {
  // Built on the first call and shared by later ones, so the returned reference outlives the call.
  static const EntryHashSetSnapshot kNone = std::make_shared<const EntryHashSet>();
  return kNone;
}

}  // namespace velk::search::engine
