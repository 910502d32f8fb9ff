#include "search/full/search.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/json.hpp"
#include "base/scratch.hpp"
#include "base/text.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "search/text/text.hpp"
#include "search/text/tokenizer.hpp"
#include "search/window/postings.hpp"
#include "search/window/twig_line_cache.hpp"
#include "twig/twig.hpp"

namespace velk::search::full {

namespace {

std::string_view string_member(const json::Value& object, std::string_view key,
                               std::string_view otherwise) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return otherwise;
  return it->get_ref<const std::string&>();
}

// What one twig line gives the search, with its entry hash for the exact hidden test.
struct LineRead {
  window::TwigLineFacts facts;
  std::string entry_hash;
};

LineRead read_twig_line(std::string_view line) {
  LineRead out;
  out.facts.state = window::TwigLineFacts::State::kEmpty;
  if (velk::text::trim(line).empty()) return out;
  const Result<json::Value> value = json::parse(line);
  if (!value) return out;
  std::string_view type = "unknown";
  std::string_view content;
  if (value->is_object()) {
    type = string_member(*value, "type", "unknown");
    content = string_member(*value, "content", {});
    out.entry_hash = std::string(string_member(*value, "entryHash", {}));
  }
  out.facts.state = window::TwigLineFacts::State::kMessage;
  out.facts.score = full_hit_score(window::derive_text(content).length_term, type);
  out.facts.hash_fingerprint = window::twig_hash_fingerprint(out.entry_hash);
  return out;
}

// A candidate to be read from its twig line.
struct TwigNeed {
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  window::DocId doc_id = 0;
};

// The candidates of one twig file, scored into `hits` or dropped. With a cache, a file whose
// identity matches its stored facts is not read: only lines never derived before, or whose
// entry hash may be hidden, are read by their stored span. Anything unexpected on that road (the
// file replaced meanwhile, a short read) falls back to reading the whole file, which is always
// the answer a search without cache gives.
class TwigScorer {
 public:
  TwigScorer(const std::filesystem::path& dir, window::TwigLineCache* cache,
             window::HiddenHashes& hidden, std::vector<window::ScoredHit>& hits)
      : dir_(dir), cache_(cache), hidden_(hidden), hits_(hits) {}

  void score(std::uint64_t twig_id, std::span<const TwigNeed> needs) {
    const std::string name = twig::file_name(twig_id);
    const std::filesystem::path path = dir_ / name;
    if (cache_ == nullptr) {
      score_from_file(path, needs, std::nullopt, {});
      return;
    }
    // The directory once per search: each file is then found by its name alone.
    if (!dir_looked_up_) {
      dir_handle_ = cache_->directory(dir_);
      dir_looked_up_ = true;
    }
    const std::chrono::nanoseconds clock = window::TwigLineCache::coarse_now();
    const std::optional<window::TwigFileIdentity> identity =
        dir_handle_ ? cache_->identity(dir_, dir_handle_, name, path.native())
                    : window::stat_twig_file(path);
    // What stat() cannot see, a read cannot open: the candidates are dropped.
    if (!identity) return;
    if (const std::shared_ptr<const window::TwigFileFacts> facts =
            cache_->find(path.native(), *identity)) {
      if (score_from_facts(path, name, *facts, needs, clock)) return;
    }
    score_from_file(path, needs, identity, clock);
  }

 private:
  void add_line(window::DocId doc_id, const LineRead& line) {
    if (line.facts.state != window::TwigLineFacts::State::kMessage ||
        hidden_.contains(line.entry_hash)) {
      return;
    }
    hits_.push_back(window::ScoredHit{doc_id, line.facts.score});
  }

  bool score_from_facts(const std::filesystem::path& path, const std::string& name,
                        const window::TwigFileFacts& facts, std::span<const TwigNeed> needs,
                        std::chrono::nanoseconds clock) {
    if (!facts.readable) return true;
    const std::size_t first_hit = hits_.size();
    std::vector<const TwigNeed*> to_read;
    for (const TwigNeed& need : needs) {
      if (need.twig_pos >= facts.spans.size()) continue;
      const window::TwigLineFacts& line = facts.facts[need.twig_pos];
      if (line.state == window::TwigLineFacts::State::kUnknown ||
          (line.state == window::TwigLineFacts::State::kMessage &&
           hidden_.may_contain(line.hash_fingerprint))) {
        to_read.push_back(&need);
      } else if (line.state == window::TwigLineFacts::State::kMessage) {
        hits_.push_back(window::ScoredHit{need.doc_id, line.score});
      }
    }
    if (to_read.empty()) return true;

    // The file the stat() just found, held open across searches.
    const std::shared_ptr<const window::OpenTwigHandle> file =
        cache_->open_file(dir_handle_.get(), path.native(), name, facts.identity);
    if (!file) {
      hits_.resize(first_hit);
      return false;
    }
    const int fd = file->fd();
    std::shared_ptr<window::TwigFileFacts> learnt;
    std::string buffer;
    for (const TwigNeed* need : to_read) {
      const window::TwigLineSpan span = facts.spans[need->twig_pos];
      buffer.resize(span.length);
      if (!window::pread_all(fd, buffer, span.offset)) {
        hits_.resize(first_hit);
        return false;
      }
      const LineRead line = read_twig_line(buffer);
      add_line(need->doc_id, line);
      if (facts.facts[need->twig_pos].state == window::TwigLineFacts::State::kUnknown) {
        if (!learnt) learnt = std::make_shared<window::TwigFileFacts>(facts);
        learnt->facts[need->twig_pos] = line.facts;
      }
    }
    if (learnt) cache_->store(path.native(), std::move(learnt), clock);
    return true;
  }

  void score_from_file(const std::filesystem::path& path, std::span<const TwigNeed> needs,
                       std::optional<window::TwigFileIdentity> identity,
                       std::chrono::nanoseconds clock) {
    Result<std::optional<std::string>> bytes = fs::read_file_if_exists(path);
    if (!bytes || !*bytes) return;
    window::WholeTwigFile file = window::whole_twig_file(**bytes, identity);
    for (const TwigNeed& need : needs) {
      if (need.twig_pos >= file.lines.size()) continue;
      const LineRead line = read_twig_line(file.lines[need.twig_pos]);
      add_line(need.doc_id, line);
      file.facts->facts[need.twig_pos] = line.facts;
    }
    if (file.cacheable) cache_->store(path.native(), std::move(file.facts), clock);
  }

  const std::filesystem::path& dir_;
  window::TwigLineCache* cache_;
  window::HiddenHashes& hidden_;
  std::vector<window::ScoredHit>& hits_;
  // `dir_` held open, once looked up; null when it could not be.
  std::shared_ptr<const window::OpenTwigHandle> dir_handle_;
  bool dir_looked_up_ = false;
};

}  // namespace

std::vector<window::DiskDocLocation> doc_places(const window::DocLocations& locations,
                                                std::span<const window::DocId> docs) {
  std::vector<window::DiskDocLocation> places =
      scratch::SharedVector<window::DiskDocLocation, MatchedPlacesScratch>().release();
  places.reserve(docs.size());
  // Both the documents and doc_locations ascend, so many documents walk the map once instead
  // of searching it for each.
  const bool walk = docs.size() * 16 > locations.size();
  auto next_location = locations.begin();
  for (const window::DocId doc_id : docs) {
    window::DiskDocLocation place{doc_id / twig::kTwigCapacity, doc_id % twig::kTwigCapacity};
    auto it = locations.end();
    if (walk) {
      while (next_location != locations.end() && next_location->first < doc_id) ++next_location;
      if (next_location != locations.end() && next_location->first == doc_id) it = next_location;
    } else {
      it = locations.find(doc_id);
    }
    if (it != locations.end()) place = it->second;
    places.push_back(place);
  }
  return places;
}

void keep_common(std::vector<window::DocId>& docs, std::span<const window::DocId> other) {
  // The kept ones are written over those already read: never ahead of the reading.
  auto out = docs.begin();
  auto next = other.begin();
  for (auto it = docs.begin(); it != docs.end() && next != other.end(); ++it) {
    while (next != other.end() && *next < *it) ++next;
    if (next != other.end() && *next == *it) {
      *out++ = *it;
      ++next;
    }
  }
  docs.erase(out, docs.end());
}

double full_hit_score(double length_term, std::string_view type) {
  const double raw = length_term + window::role_weight(type);
  return std::round(raw * window::kSalienceScale) / window::kSalienceScale;
}

std::vector<window::DocId> match_all_terms(const window::Inverted& inverted,
                                           std::string_view query) {
  std::vector<window::DocId> matched =
      scratch::SharedVector<window::DocId, MatchedDocsScratch>().release();
  bool first = true;
  for (const std::string& token : text::tokenize(query)) {
    if (text::char_count(token) <= 2) continue;
    const auto it = inverted.find(token);
    if (it == inverted.end()) {
      matched.clear();
      return matched;
    }
    if (first) {
      matched.assign(it->second.begin(), it->second.end());
      first = false;
      continue;
    }
    keep_common(matched, it->second);
    if (matched.empty()) return matched;
  }
  return matched;
}

FullSearchResult search_full_index_blocking(const FullSearchInput& input) {
  const auto start = std::chrono::steady_clock::now();
  FullSearchResult result;
  if (!text::has_token(input.query)) {
    result.search_time.push_back('0');
    return result;
  }
  FullSearchMatches found;
  if (!input.matches) {
    static const window::DocLocations kNoLocations;
    if (input.index) found.docs = match_all_terms(input.index->inverted, input.query);
    found.places = doc_places(input.index ? input.index->doc_locations : kNoLocations, found.docs);
  }
  const std::vector<window::DocId>& candidates = input.matches ? input.matches->docs : found.docs;
  const std::vector<window::DiskDocLocation>& places =
      input.matches ? input.matches->places : found.places;

  // (twig id, twig position) -> the window message there, ascending by place and within one
  // place in window order, so that of two at one place the later wins.
  using Place = std::pair<std::uint64_t, std::uint64_t>;
  using PlacedMessage = std::pair<Place, const window::SearchCandidate*>;
  scratch::SharedVector<PlacedMessage> window_list;
  std::vector<PlacedMessage>& window = *window_list;
  window.reserve(input.window.size());
  for (const window::SearchCandidate& message : input.window) {
    if (!message.twig_id || !message.twig_pos) continue;
    window.emplace_back(Place(*message.twig_id, *message.twig_pos), &message);
  }
  const auto by_place = [](const PlacedMessage& a, const PlacedMessage& b) {
    return a.first < b.first;
  };
  if (!std::is_sorted(window.begin(), window.end(), by_place)) {
    std::stable_sort(window.begin(), window.end(), by_place);
  }

  window::HiddenHashes hidden(*input.deleted, *input.restricted);
  // The hits and the lines to read, one per candidate at most: the process's scratch.
  scratch::SharedVector<window::ScoredHit> hit_list;
  std::vector<window::ScoredHit>& hits = *hit_list;
  scratch::SharedVector<TwigNeed> need_list;
  std::vector<TwigNeed>& needs = *need_list;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const window::DocId doc_id = candidates[i];
    const window::DiskDocLocation place = places[i];
    if (!window.empty()) {
      const Place key(place.twig_id, place.twig_pos);
      const auto after =
          std::upper_bound(window.begin(), window.end(), key,
                           [](const Place& k, const PlacedMessage& m) { return k < m.first; });
      if (after != window.begin() && std::prev(after)->first == key) {
        const window::SearchCandidate& message = *std::prev(after)->second;
        if (hidden.contains(message.entry_hash)) continue;
        if (!input.window_scores.empty()) {
          const auto k = static_cast<std::size_t>(&message - input.window.data());
          hits.push_back(window::ScoredHit{doc_id, input.window_scores[k]});
          continue;
        }
        window::DerivedText scratch;
        const window::DerivedText& text =
            window::derived_of(message.derived, message.content, scratch);
        hits.push_back(window::ScoredHit{doc_id, full_hit_score(text.length_term, message.type)});
        continue;
      }
    }
    needs.push_back(TwigNeed{place.twig_id, place.twig_pos, doc_id});
  }

  if (!std::is_sorted(needs.begin(), needs.end(),
                      [](const TwigNeed& a, const TwigNeed& b) { return a.twig_id < b.twig_id; })) {
    std::stable_sort(needs.begin(), needs.end(),
                     [](const TwigNeed& a, const TwigNeed& b) { return a.twig_id < b.twig_id; });
  }
  TwigScorer scorer(input.twig_dir, input.twig_cache, hidden, hits);
  for (std::size_t from = 0; from < needs.size();) {
    std::size_t to = from + 1;
    while (to < needs.size() && needs[to].twig_id == needs[from].twig_id) ++to;
    scorer.score(needs[from].twig_id, std::span<const TwigNeed>(needs).subspan(from, to - from));
    from = to;
  }

  // Best first, equal scores by ascending doc id: the order a stable sort of the ascending
  // candidates gives, whatever order the twig files were visited in.
  const auto better = [](const window::ScoredHit& a, const window::ScoredHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.doc_id < b.doc_id;
  };
  result.total = hits.size();
  const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(input.limit, hits.size()));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(kept), hits.end(),
                    better);
  result.hits.assign(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(kept));
  result.search_time = window::search_time_since(start);
  return result;
}

boost::asio::awaitable<FullSearchResult> search_full_index(FullSearchInput input) {
  auto job = [&input] { return search_full_index_blocking(input); };
  try {
    FullSearchResult result = co_await rt::run_blocking(std::move(job));
    co_return result;
  } catch (...) {
    // The search has no error result; a pool that cannot take the job costs only a slower answer.
  }
  co_return search_full_index_blocking(input);
}

}  // namespace velk::search::full
