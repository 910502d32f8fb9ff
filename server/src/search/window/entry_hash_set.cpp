#include "search/window/entry_hash_set.hpp"

#include <algorithm>
#include <cstring>

#include "search/window/twig_line_cache.hpp"

namespace velk::search::window {
namespace {

// The filter's own hash: the length and the first 16 bytes, mixed. Cheaper than the text's
// fingerprint, which hashes every byte, and enough for an entry hash, whose first 16 hex
// characters are already 64 random bits; texts that differ only further on share a bit, which
// costs a look at the nodes, never a wrong answer.
std::uint64_t filter_hash(std::string_view text) noexcept {
  std::uint64_t head = 0;
  std::uint64_t next = 0;
  std::memcpy(&head, text.data(), std::min<std::size_t>(8, text.size()));
  if (text.size() > 8)
    std::memcpy(&next, text.data() + 8, std::min<std::size_t>(8, text.size() - 8));
  std::uint64_t h = head ^ (next * 0x9e3779b97f4a7c15ULL) ^ text.size();
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

EntryHashSet::EntryHashSet(std::span<const std::string> hashes) {
  by_fingerprint_.reserve(hashes.size());
  rebuild_filter(hashes.size());
  for (const std::string& hash : hashes) insert(hash);
}

EntryHashSet::EntryHashSet(std::initializer_list<std::string_view> hashes) {
  for (const std::string_view hash : hashes) insert(hash);
}

bool EntryHashSet::may_hold(std::uint64_t fingerprint) const noexcept {
  if (filter_shift_ == 64) return false;
  const std::uint64_t bit = fingerprint >> filter_shift_;
  return (filter_[bit / 64] >> (bit % 64) & 1) != 0;
}

void EntryHashSet::mark(std::uint64_t fingerprint) noexcept {
  const std::uint64_t bit = fingerprint >> filter_shift_;
  filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void EntryHashSet::rebuild_filter(std::size_t room) {
  // At least 8 bits a text, so that about one question in nine about an absent text passes.
  unsigned log2_bits = 9;
  while ((std::size_t{1} << log2_bits) < 8 * room) ++log2_bits;
  filter_.assign((std::size_t{1} << log2_bits) / 64, 0);
  filter_shift_ = 64 - log2_bits;
  stale_bits_ = 0;
  for (const auto& [fingerprint, text] : by_fingerprint_) mark(filter_hash(text));
}

bool EntryHashSet::contains(std::string_view hash) const noexcept {
  // Most cores list nothing: no hash of the text then.
  if (by_fingerprint_.empty()) return false;
  if (!may_hold(filter_hash(hash))) return false;
  const auto [first, last] = by_fingerprint_.equal_range(twig_hash_fingerprint(hash));
  for (auto it = first; it != last; ++it) {
    if (it->second == hash) return true;
  }
  return false;
}

bool EntryHashSet::has_fingerprint(std::uint64_t fingerprint) const noexcept {
  return by_fingerprint_.contains(fingerprint);
}

bool EntryHashSet::insert(std::string_view hash) {
  if (contains(hash)) return false;
  const std::uint64_t fingerprint = twig_hash_fingerprint(hash);
  by_fingerprint_.emplace(fingerprint, std::string(hash));
  if (filter_shift_ == 64 || 8 * by_fingerprint_.size() > filter_.size() * 64) {
    rebuild_filter(by_fingerprint_.size());
  } else {
    mark(filter_hash(hash));
  }
  return true;
}

bool EntryHashSet::erase(std::string_view hash) {
  const auto [first, last] = by_fingerprint_.equal_range(twig_hash_fingerprint(hash));
  for (auto it = first; it != last; ++it) {
    if (it->second == hash) {
      by_fingerprint_.erase(it);
      // Stale bits only let questions through to the nodes; too many of them, and the filter
      // is made again from what is held.
      if (++stale_bits_ > by_fingerprint_.size()) rebuild_filter(by_fingerprint_.size());
      return true;
    }
  }
  return false;
}

const EntryHashSetSnapshot& no_entry_hashes() {
  static const EntryHashSetSnapshot kNone = std::make_shared<const EntryHashSet>();
  return kNone;
}

}  // namespace velk::search::window
