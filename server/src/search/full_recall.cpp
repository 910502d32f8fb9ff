#include "search/full_recall.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "search/fuzzy.hpp"
#include "search/tokenizer.hpp"
#include "twig/twig.hpp"

namespace velk::search::engine {
namespace {

// A stage that finds this many documents ends the cascade.
constexpr std::size_t kAllTermsEnough = 5;
constexpr std::size_t kSynonymsEnough = 3;
constexpr std::size_t kSimilarTermsPerTerm = 5;

using DocSet = std::vector<index::DocId>;

DocSet unite(const DocSet& a, const index::Postings& b) {
  DocSet out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

const index::Postings* postings_of(const index::Inverted& inverted, std::string_view term) {
  const auto it = inverted.find(term);
  return it == inverted.end() ? nullptr : &it->second;
}

std::vector<std::string> recall_terms(std::string_view query) {
  std::vector<std::string> terms = tokenizer::tokenize(query);
  std::erase_if(terms, [](const std::string& t) { return tokenizer::char_count(t) <= 2; });
  return terms;
}

// One twig file, read and split once; its lines are parsed when a candidate needs them.
struct TwigLines {
  std::string text;
  std::vector<std::string_view> lines;
};

// The owned fields of a candidate read from a twig line, kept at a stable address so that its
// SearchCandidate can view them.
struct LineFields {
  std::string entry_hash;
  std::string content;
  std::string session_id;
  std::string timestamp;
  std::string type;
};

std::string string_member(const json::Value& object, std::string_view key,
                          std::string_view otherwise) {
  if (!object.is_object()) return std::string(otherwise);
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::string(otherwise);
  return it->get<std::string>();
}

bool session_allowed(const FullRecallInput& input, std::string_view session_id) {
  if (!input.allowed_sessions) return true;
  const std::vector<std::string>& allowed = *input.allowed_sessions;
  return std::find(allowed.begin(), allowed.end(), session_id) != allowed.end();
}

}  // namespace

std::vector<index::DocId> full_recall_matches(const index::FullSearchIndex& index,
                                              std::string_view query) {
  const std::vector<std::string> terms = recall_terms(query);
  if (terms.empty()) return {};
  const index::Inverted& inverted = index.inverted;

  DocSet matched;
  if (const index::Postings* first = postings_of(inverted, terms.front())) {
    matched.assign(first->begin(), first->end());
    for (std::size_t i = 1; i < terms.size() && !matched.empty(); ++i) {
      const index::Postings* next = postings_of(inverted, terms[i]);
      if (next == nullptr) {
        matched.clear();
        break;
      }
      DocSet kept;
      std::set_intersection(matched.begin(), matched.end(), next->begin(), next->end(),
                            std::back_inserter(kept));
      matched = std::move(kept);
    }
  }
  if (matched.size() >= kAllTermsEnough) return matched;

  for (const std::string& term : expand_synonyms(terms)) {
    if (tokenizer::char_count(term) <= 2) continue;
    if (const index::Postings* p = postings_of(inverted, term)) matched = unite(matched, *p);
  }
  if (matched.size() >= kSynonymsEnough) return matched;

  std::vector<std::string> similar;
  for (const std::string& term : terms) {
    const std::vector<FuzzyMatch> found = fuzzy_vocabulary_edit(inverted, term);
    const std::size_t n = std::min(found.size(), kSimilarTermsPerTerm);
    for (std::size_t i = 0; i < n; ++i) similar.push_back(found[i].term);
  }
  std::sort(similar.begin(), similar.end());
  similar.erase(std::unique(similar.begin(), similar.end()), similar.end());
  for (const std::string& term : similar) {
    if (const index::Postings* p = postings_of(inverted, term)) matched = unite(matched, *p);
  }
  return matched;
}

RecallResponse full_recall_blocking(const FullRecallInput& input) {
  const RecallParams params{.query = input.query,
                            .session_id = input.session_id,
                            .limit = input.limit,
                            .type = input.type,
                            .from = input.from,
                            .to = input.to};
  if (input.query.empty() || !input.index) return empty_recall_response(params);
  const std::vector<index::DocId> matched = full_recall_matches(*input.index, input.query);
  if (matched.empty()) return empty_recall_response(params);

  // (twig id, twig position) -> the window record there; of two at one place the later wins.
  std::map<std::pair<std::uint64_t, std::uint64_t>, const SearchCandidate*> window;
  for (const SearchCandidate& message : input.window) {
    if (!message.twig_id || !message.twig_pos) continue;
    window.insert_or_assign({*message.twig_id, *message.twig_pos}, &message);
  }

  std::unordered_map<std::uint64_t, TwigLines> twigs;
  std::deque<LineFields> fields;
  std::deque<SearchCandidate> candidates;
  for (const index::DocId doc_id : matched) {
    index::DiskDocLocation place{doc_id / twig::kTwigCapacity, doc_id % twig::kTwigCapacity};
    if (const auto it = input.index->doc_locations.find(doc_id);
        it != input.index->doc_locations.end()) {
      place = it->second;
    }
    SearchCandidate candidate;
    if (const auto it = window.find({place.twig_id, place.twig_pos}); it != window.end()) {
      candidate = *it->second;
      candidate.deleted =
          candidate.deleted || input.deleted.contains(std::string(candidate.entry_hash));
      candidate.restricted =
          candidate.restricted || input.restricted.contains(std::string(candidate.entry_hash));
    } else {
      auto [file, inserted] = twigs.try_emplace(place.twig_id);
      if (inserted) {
        Result<std::string> text =
            fs::read_text_file(twig::file_path(input.twig_dir, place.twig_id));
        if (text) {
          file->second.text = std::move(*text);
          file->second.lines = twig::split_lines(file->second.text);
        }
      }
      if (place.twig_pos >= file->second.lines.size()) continue;
      Result<json::Value> line = json::parse(file->second.lines[place.twig_pos]);
      if (!line) continue;
      LineFields& owned = fields.emplace_back(LineFields{
          .entry_hash = string_member(*line, "entryHash", ""),
          .content = string_member(*line, "content", ""),
          .session_id = string_member(*line, "sessionId", ""),
          .timestamp = string_member(*line, "timestamp", ""),
          .type = string_member(*line, "type", "unknown"),
      });
      candidate.session_id = owned.session_id;
      candidate.type = owned.type;
      candidate.timestamp = owned.timestamp;
      candidate.content = owned.content;
      candidate.entry_hash = owned.entry_hash;
      candidate.derived = nullptr;
      candidate.deleted = input.deleted.contains(owned.entry_hash);
      candidate.restricted = input.restricted.contains(owned.entry_hash);
    }
    candidate.twig_id = place.twig_id;
    candidate.twig_pos = place.twig_pos;
    candidate.doc_id = doc_id;
    if (!is_visible(candidate, params) || !session_allowed(input, candidate.session_id)) continue;
    candidates.push_back(candidate);
  }

  std::vector<const SearchCandidate*> visible;
  visible.reserve(candidates.size());
  for (const SearchCandidate& c : candidates) visible.push_back(&c);
  return score_and_answer_recall(visible, params);
}

boost::asio::awaitable<RecallResponse> full_recall(FullRecallInput input) {
  auto job = [&input] { return full_recall_blocking(input); };
  try {
    RecallResponse response = co_await rt::run_blocking(std::move(job));
    co_return response;
  } catch (...) {
    // The recall has no error result; a pool that cannot take the job costs only a slower answer.
  }
  co_return full_recall_blocking(input);
}

}  // namespace velk::search::engine
