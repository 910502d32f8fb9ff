#include "search/full_recall.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "search/fuzzy.hpp"
#include "search/tokenizer.hpp"
#include "search/twig_line_cache.hpp"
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

// A twig line a candidate needs: its place, then its bytes once read (none past the end of the
// file, or for a file that cannot be read or is not UTF-8).
struct LineNeed {
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  std::optional<std::string> text = {};
};

// The needed lines of one twig file, all of one twig id. With a cache, a file whose identity
// matches its stored line spans is not read whole: only the needed lines are read by their span.
// Anything unexpected on that road (the file replaced meanwhile, a short read) falls back to
// reading the whole file, which is always what a recall without cache reads.
class TwigLineReader {
 public:
  explicit TwigLineReader(TwigLineCache* cache) : cache_(cache) {}

  void read(const std::filesystem::path& path, std::span<LineNeed*> needs) {
    if (cache_ == nullptr) {
      read_whole(path, needs, std::nullopt, {});
      return;
    }
    const std::chrono::nanoseconds clock = TwigLineCache::coarse_now();
    const std::optional<TwigFileIdentity> identity = stat_twig_file(path);
    // What stat() cannot see, a read cannot open: every line stays unread.
    if (!identity) return;
    if (const std::shared_ptr<const TwigFileFacts> facts = cache_->find(path.native(), *identity)) {
      if (read_spans(path, *facts, needs)) return;
    }
    read_whole(path, needs, identity, clock);
  }

 private:
  static bool read_spans(const std::filesystem::path& path, const TwigFileFacts& facts,
                         std::span<LineNeed*> needs) {
    if (!facts.readable) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const FdCloser closer(fd);
    if (fd < 0 || stat_twig_file(fd) != facts.identity) return false;
    for (LineNeed* need : needs) {
      if (need->twig_pos >= facts.spans.size()) continue;
      const TwigLineSpan span = facts.spans[need->twig_pos];
      std::string& text = need->text.emplace(span.length, '\0');
      if (!pread_all(fd, text, span.offset)) {
        for (LineNeed* undone : needs) undone->text.reset();
        return false;
      }
    }
    return true;
  }

  void read_whole(const std::filesystem::path& path, std::span<LineNeed*> needs,
                  std::optional<TwigFileIdentity> identity, std::chrono::nanoseconds clock) {
    Result<std::optional<std::string>> bytes = fs::read_file_if_exists(path);
    if (!bytes || !*bytes) return;
    // Nothing is derived here; the full-index search derives a line's facts when it needs them.
    WholeTwigFile file = whole_twig_file(**bytes, identity);
    for (LineNeed* need : needs) {
      if (need->twig_pos < file.lines.size()) need->text.emplace(file.lines[need->twig_pos]);
    }
    if (file.cacheable) cache_->store(path.native(), std::move(file.facts), clock);
  }

  TwigLineCache* cache_;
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

  // Each matched document: its place, and the window record there or the twig line to read.
  struct Match {
    index::DocId doc_id = 0;
    index::DiskDocLocation place = {};
    const SearchCandidate* window = nullptr;
    LineNeed* line = nullptr;
  };
  std::vector<Match> matches;
  matches.reserve(matched.size());
  std::deque<LineNeed> lines;
  for (const index::DocId doc_id : matched) {
    Match match{.doc_id = doc_id,
                .place = {doc_id / twig::kTwigCapacity, doc_id % twig::kTwigCapacity}};
    if (const auto it = input.index->doc_locations.find(doc_id);
        it != input.index->doc_locations.end()) {
      match.place = it->second;
    }
    if (const auto it = window.find({match.place.twig_id, match.place.twig_pos});
        it != window.end()) {
      match.window = it->second;
    } else {
      match.line = &lines.emplace_back(
          LineNeed{.twig_id = match.place.twig_id, .twig_pos = match.place.twig_pos});
    }
    matches.push_back(match);
  }

  // Each twig file is visited once, for all the lines it holds for this recall.
  std::vector<LineNeed*> by_twig;
  by_twig.reserve(lines.size());
  for (LineNeed& need : lines) by_twig.push_back(&need);
  std::stable_sort(by_twig.begin(), by_twig.end(), [](const LineNeed* a, const LineNeed* b) {
    return a->twig_id < b->twig_id;
  });
  TwigLineReader reader(input.twig_cache);
  for (std::size_t from = 0; from < by_twig.size();) {
    std::size_t to = from + 1;
    while (to < by_twig.size() && by_twig[to]->twig_id == by_twig[from]->twig_id) ++to;
    reader.read(twig::file_path(input.twig_dir, by_twig[from]->twig_id),
                std::span<LineNeed*>(by_twig).subspan(from, to - from));
    from = to;
  }

  std::deque<LineFields> fields;
  std::deque<SearchCandidate> candidates;
  for (const Match& match : matches) {
    SearchCandidate candidate;
    if (match.window != nullptr) {
      candidate = *match.window;
      candidate.deleted =
          candidate.deleted || input.deleted.contains(std::string(candidate.entry_hash));
      candidate.restricted =
          candidate.restricted || input.restricted.contains(std::string(candidate.entry_hash));
    } else {
      if (!match.line->text) continue;
      Result<json::Value> line = json::parse(*match.line->text);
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
    candidate.twig_id = match.place.twig_id;
    candidate.twig_pos = match.place.twig_pos;
    candidate.doc_id = match.doc_id;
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
