#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

// The per-document tables of the full index. A core's index holds one entry per message of its
// whole history, and a node-based map spends 64 bytes of heap on each 16-byte entry; these keep
// the entries in one sorted array instead, behind the part of std::map's interface the index's
// users need. Ids arrive ascending from builds, loads and the append path, so adding is nearly
// always a push at the end.
namespace velk::search::window {

using DocId = std::uint64_t;

// One entry: a doc id and its value, with the member names of a map's pair.
template <class V>
struct DocEntry {
  using first_type = DocId;
  using second_type = V;

  DocId first = 0;
  V second{};

  friend bool operator==(const DocEntry&, const DocEntry&) = default;
  friend bool operator==(const DocEntry& a, const std::pair<const DocId, V>& b) {
    return a.first == b.first && a.second == b.second;
  }
};

// Doc id -> V, ascending by id, no id twice.
template <class V>
class DocTable {
 public:
  using key_type = DocId;
  using mapped_type = V;
  using value_type = DocEntry<V>;
  using size_type = std::size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  DocTable() = default;
  // The entries in any order; of two with one id the later wins.
  DocTable(std::initializer_list<value_type> entries) { adopt(std::vector<value_type>(entries)); }
  DocTable& operator=(std::initializer_list<value_type> entries) {
    adopt(std::vector<value_type>(entries));
    return *this;
  }

  // Takes `entries` in any order as the whole table; of two with one id the later wins.
  void adopt(std::vector<value_type> entries) {
    const auto by_id = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    if (!std::is_sorted(entries.begin(), entries.end(), by_id)) {
      std::stable_sort(entries.begin(), entries.end(), by_id);
    }
    // Keep the last of each run of equal ids.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
      entries[kept++] = entries[i];
    }
    entries.resize(kept);
    entries_ = std::move(entries);
  }

  [[nodiscard]] iterator begin() noexcept { return entries_.begin(); }
  [[nodiscard]] iterator end() noexcept { return entries_.end(); }
  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
  [[nodiscard]] const_iterator cbegin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator cend() const noexcept { return entries_.end(); }

  [[nodiscard]] size_type size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }
  void reserve(size_type n) { entries_.reserve(n); }
  void shrink_to_fit() { entries_.shrink_to_fit(); }
  [[nodiscard]] size_type capacity() const noexcept { return entries_.capacity(); }
  // The highest id; the table must not be empty.
  [[nodiscard]] DocId last_id() const noexcept { return entries_.back().first; }

  [[nodiscard]] iterator lower_bound(DocId id) {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const value_type& e, DocId key) { return e.first < key; });
  }
  [[nodiscard]] const_iterator lower_bound(DocId id) const {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const value_type& e, DocId key) { return e.first < key; });
  }
  [[nodiscard]] iterator find(DocId id) {
    const iterator it = lower_bound(id);
    return it != entries_.end() && it->first == id ? it : entries_.end();
  }
  [[nodiscard]] const_iterator find(DocId id) const {
    const const_iterator it = lower_bound(id);
    return it != entries_.end() && it->first == id ? it : entries_.end();
  }
  [[nodiscard]] bool contains(DocId id) const { return find(id) != entries_.end(); }
  [[nodiscard]] size_type count(DocId id) const { return contains(id) ? 1 : 0; }

  [[nodiscard]] V& at(DocId id) {
    const iterator it = find(id);
    if (it == entries_.end()) throw std::out_of_range("DocTable::at");
    return it->second;
  }
  [[nodiscard]] const V& at(DocId id) const {
    const const_iterator it = find(id);
    if (it == entries_.end()) throw std::out_of_range("DocTable::at");
    return it->second;
  }
  V& operator[](DocId id) { return try_emplace(id, V{}).first->second; }

  // Adds `id` with `value` unless the table holds it; the entry and whether it was added.
  std::pair<iterator, bool> try_emplace(DocId id, const V& value) {
    if (entries_.empty() || entries_.back().first < id) {
      entries_.push_back(value_type{id, value});
      return {entries_.end() - 1, true};
    }
    const iterator it = lower_bound(id);
    if (it != entries_.end() && it->first == id) return {it, false};
    return {entries_.insert(it, value_type{id, value}), true};
  }
  std::pair<iterator, bool> emplace(DocId id, const V& value) { return try_emplace(id, value); }
  // Sets the value of `id`, adding the entry when missing; whether it was added.
  std::pair<iterator, bool> insert_or_assign(DocId id, const V& value) {
    auto [it, added] = try_emplace(id, value);
    if (!added) it->second = value;
    return {it, added};
  }
  // Removes `id`; the number removed (0 or 1).
  size_type erase(DocId id) {
    const iterator it = find(id);
    if (it == entries_.end()) return 0;
    entries_.erase(it);
    return 1;
  }

  friend bool operator==(const DocTable&, const DocTable&) = default;

 private:
  std::vector<value_type> entries_;
};

// Where a document's message lies: its twig file and its line within that twig.
struct DiskDocLocation {
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;

  friend bool operator==(const DiskDocLocation&, const DiskDocLocation&) = default;
};

using FullDocLengths = DocTable<std::uint64_t>;
using DocLocations = DocTable<DiskDocLocation>;

}  // namespace velk::search::window
