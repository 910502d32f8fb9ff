#include "search/engine.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "search/postings.hpp"
#include "search/text.hpp"
#include "search/tokenizer.hpp"
#include "twig/twig.hpp"

namespace velk::search::engine {
namespace {

constexpr double kLengthTermCap = 5.0;
constexpr double kWholeQueryBonus = 100.0;
constexpr double kSalienceScale = 10000.0;

// The derived text of a candidate: the caller's cached copy, or one made into `scratch`.
const DerivedText& derived_of(const DerivedText* cached, std::string_view content,
                              DerivedText& scratch) {
  if (cached != nullptr) return *cached;
  scratch = derive_text(content);
  return scratch;
}

bool contains_type(std::span<const std::string_view> allowed, std::string_view type) {
  return std::find(allowed.begin(), allowed.end(), type) != allowed.end();
}

}  // namespace

double role_weight(std::string_view type) {
  if (type == "user") return 3.0;
  if (type == "assistant") return 2.0;
  if (type == "thinking") return 1.0;
  return 0.0;
}

double length_term(std::string_view lowered) {
  const auto n = static_cast<double>(tokenizer::char_count(lowered));
  return std::min(std::log(1.0 + n), kLengthTermCap);
}

std::string indexable_lower(std::string_view content) {
  if (content.empty()) return {};
  return tokenizer::to_lower(tokenizer::extract_indexable_text(content));
}

DerivedText derive_text(std::string_view content) {
  DerivedText out;
  out.indexable_lower = indexable_lower(content);
  out.length_term = length_term(out.indexable_lower);
  return out;
}

std::string format_search_time(std::chrono::nanoseconds elapsed) {
  const std::int64_t total = elapsed.count();
  const std::int64_t seconds = total / 1'000'000'000;
  const std::int64_t nanos = total % 1'000'000'000;
  const double ms =
      (static_cast<double>(seconds) + static_cast<double>(nanos) / 1'000'000'000.0) * 1000.0;
  return fmt::format("{:.2f}", ms);
}

std::string search_time_since(std::chrono::steady_clock::time_point start) {
  return format_search_time(std::chrono::steady_clock::now() - start);
}

std::string prepare_salience_query(std::string_view query) {
  const std::string lowered = indexable_lower(query);
  return std::string(velk::text::trim(lowered));
}

std::optional<ScoredHit> salience_score(std::span<const SalienceCandidate> candidates, DocId base,
                                        std::string_view q, DocId doc_id) {
  if (doc_id < base || doc_id - base >= candidates.size()) return std::nullopt;
  const SalienceCandidate& c = candidates[doc_id - base];
  if (c.hidden) return std::nullopt;

  DerivedText scratch;
  const DerivedText& text = derived_of(c.derived, c.content.value_or(std::string_view()), scratch);
  const double w = role_weight(c.type);
  const double bonus =
      !q.empty() && text.indexable_lower.find(q) != std::string::npos ? kWholeQueryBonus : 0.0;
  const double raw = text.length_term + w + bonus;
  return ScoredHit{doc_id, std::round(raw * kSalienceScale) / kSalienceScale};
}

SalienceResult rank_salience(const index::WindowIndex& index,
                             std::span<const SalienceCandidate> candidates, std::string_view query,
                             std::uint64_t limit, std::optional<std::string_view> session_id,
                             DocId base) {
  const auto start = std::chrono::steady_clock::now();
  SalienceResult result;
  const std::vector<std::string> tokens = tokenizer::tokenize(query);
  if (tokens.empty()) {
    result.search_time.push_back('0');
    return result;
  }

  std::vector<DocId> matched =
      index.inverted.empty() ? std::vector<DocId>() : postings::intersect_terms(index, tokens);
  if (session_id.has_value()) {
    std::erase_if(matched, [&](DocId d) {
      return d < base || d - base >= candidates.size() ||
             candidates[d - base].session_id != *session_id;
    });
  }

  const std::string q = prepare_salience_query(query);
  result.hits.reserve(matched.size());
  for (DocId d : matched) {
    if (auto hit = salience_score(candidates, base, q, d)) result.hits.push_back(*hit);
  }
  std::stable_sort(result.hits.begin(), result.hits.end(),
                   [](const ScoredHit& a, const ScoredHit& b) { return a.score > b.score; });

  result.total_matches = result.hits.size();
  if (limit < result.hits.size()) result.hits.resize(limit);
  result.search_time = search_time_since(start);
  return result;
}

double candidate_score(const SearchCandidate& candidate) {
  DerivedText scratch;
  const DerivedText& text = derived_of(candidate.derived, candidate.content, scratch);
  return role_weight(candidate.type) + text.length_term;
}

ScoredCandidates::ScoredCandidates(std::span<const SearchCandidate* const> candidates,
                                   std::span<const std::string_view> allowed_types)
    : candidates_(candidates), allowed_(allowed_types) {}

std::optional<ScoredCandidate> ScoredCandidates::next() {
  while (next_ < candidates_.size()) {
    const SearchCandidate* c = candidates_[next_++];
    if (!allowed_.empty() && !contains_type(allowed_, c->type)) continue;
    return ScoredCandidate{c, candidate_score(*c)};
  }
  return std::nullopt;
}

ScoredCandidates score_candidates_typed(std::span<const SearchCandidate* const> candidates,
                                        std::span<const std::string_view> allowed_types) {
  return ScoredCandidates(candidates, allowed_types);
}

ScoredCandidates score_candidates(std::span<const SearchCandidate* const> candidates) {
  return ScoredCandidates(candidates, {});
}

void sort_hits(std::span<ScoredCandidate> hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScoredCandidate& a, const ScoredCandidate& b) {
                     if (a.score > b.score) return true;
                     if (b.score > a.score) return false;
                     return a.candidate->timestamp > b.candidate->timestamp;
                   });
}

void sort_newest_first(std::span<const SearchCandidate*> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SearchCandidate* a, const SearchCandidate* b) {
                     return a->timestamp > b->timestamp;
                   });
}

std::vector<std::string_view> split_types(std::string_view type) {
  std::vector<std::string_view> names;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = type.find(',', pos);
    const std::string_view part = velk::text::trim(
        type.substr(pos, comma == std::string_view::npos ? type.npos : comma - pos));
    if (!part.empty()) names.push_back(part);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return names;
}

std::optional<std::vector<std::string_view>> recall_type_filter(std::string_view type) {
  if (type.empty() || type == "all" || type == "full") return std::nullopt;
  std::vector<std::string_view> names = split_types(type);
  if (names.empty()) return std::nullopt;
  return names;
}

namespace {

// One twig file of a full-index search, read and split once; its lines are parsed on demand.
struct TwigLines {
  std::string text;
  std::vector<std::string_view> lines;
};

// What a full-index hit needs of its message.
struct HitSource {
  std::string_view type;
  std::string_view content;
  std::string_view entry_hash;
  const DerivedText* derived = nullptr;
};

std::string_view string_member(const json::Value& object, std::string_view key,
                               std::string_view otherwise) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return otherwise;
  return it->get_ref<const std::string&>();
}

class TwigCache {
 public:
  explicit TwigCache(const std::filesystem::path& dir) : dir_(dir) {}

  // The lines of twig `twig_id`; none for a file that cannot be read or is not UTF-8.
  const TwigLines& lines_of(std::uint64_t twig_id) {
    auto [it, inserted] = files_.try_emplace(twig_id);
    if (inserted) {
      Result<std::string> text = fs::read_text_file(twig::file_path(dir_, twig_id));
      if (text) {
        it->second.text = std::move(*text);
        it->second.lines = twig::split_lines(it->second.text);
      }
    }
    return it->second;
  }

 private:
  const std::filesystem::path& dir_;
  std::unordered_map<std::uint64_t, TwigLines> files_;
};

}  // namespace

std::vector<DocId> match_all_terms(const index::Inverted& inverted, std::string_view query) {
  std::vector<DocId> matched;
  bool first = true;
  for (const std::string& token : tokenizer::tokenize(query)) {
    if (tokenizer::char_count(token) <= 2) continue;
    const auto it = inverted.find(token);
    if (it == inverted.end()) return {};
    if (first) {
      matched.assign(it->second.begin(), it->second.end());
      first = false;
      continue;
    }
    std::vector<DocId> kept;
    std::set_intersection(matched.begin(), matched.end(), it->second.begin(), it->second.end(),
                          std::back_inserter(kept));
    matched = std::move(kept);
    if (matched.empty()) return {};
  }
  return matched;
}

FullSearchResult search_full_index_blocking(const FullSearchInput& input) {
  const auto start = std::chrono::steady_clock::now();
  FullSearchResult result;
  if (!tokenizer::has_token(input.query)) {
    result.search_time.push_back('0');
    return result;
  }
  const std::vector<DocId> candidates =
      input.index ? match_all_terms(input.index->inverted, input.query) : std::vector<DocId>();

  // (twig id, twig position) -> the window message there; of two at one place the later wins.
  std::map<std::pair<std::uint64_t, std::uint64_t>, const SearchCandidate*> window;
  for (const SearchCandidate& message : input.window) {
    if (!message.twig_id || !message.twig_pos) continue;
    window.insert_or_assign({*message.twig_id, *message.twig_pos}, &message);
  }

  TwigCache twigs(input.twig_dir);
  std::vector<ScoredHit> hits;
  for (const DocId doc_id : candidates) {
    index::DiskDocLocation place{doc_id / twig::kTwigCapacity, doc_id % twig::kTwigCapacity};
    if (const auto it = input.index->doc_locations.find(doc_id);
        it != input.index->doc_locations.end()) {
      place = it->second;
    }
    HitSource source;
    // Parsed here so that the views of `source` stay valid until the candidate is scored.
    Result<json::Value> line_value = json::Value();
    if (const auto it = window.find({place.twig_id, place.twig_pos}); it != window.end()) {
      const SearchCandidate& message = *it->second;
      source = HitSource{message.type, message.content, message.entry_hash, message.derived};
    } else {
      const TwigLines& file = twigs.lines_of(place.twig_id);
      if (place.twig_pos >= file.lines.size()) continue;
      const std::string_view line = file.lines[place.twig_pos];
      if (velk::text::trim(line).empty()) continue;
      line_value = json::parse(line);
      if (!line_value) continue;
      source.type = "unknown";
      if (line_value->is_object()) {
        source.type = string_member(*line_value, "type", "unknown");
        source.content = string_member(*line_value, "content", {});
        source.entry_hash = string_member(*line_value, "entryHash", {});
      }
    }
    const std::string hash(source.entry_hash);
    if (input.deleted.contains(hash) || input.restricted.contains(hash)) continue;
    DerivedText scratch;
    const DerivedText& text = derived_of(source.derived, source.content, scratch);
    const double raw = text.length_term + role_weight(source.type);
    hits.push_back(ScoredHit{doc_id, std::round(raw * kSalienceScale) / kSalienceScale});
  }

  // Candidates come in ascending doc id order, so the stable sort breaks ties by doc id.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScoredHit& a, const ScoredHit& b) { return a.score > b.score; });
  result.total = hits.size();
  if (hits.size() > input.limit) hits.resize(static_cast<std::size_t>(input.limit));
  result.hits = std::move(hits);
  result.search_time = search_time_since(start);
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

}  // namespace velk::search::engine
