#include "search/full/recall.hpp"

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
#include "base/scratch.hpp"
#include "base/text.hpp"
#include "fs/fs.hpp"
#include "rt/runtime.hpp"
#include "search/text/tokenizer.hpp"
#include "search/window/fuzzy.hpp"
#include "search/window/twig_line_cache.hpp"
#include "twig/twig.hpp"

namespace velk::search::full {
namespace {

// A stage that finds this many documents ends the cascade.
constexpr std::size_t kAllTermsEnough = 5;
constexpr std::size_t kSynonymsEnough = 3;
constexpr std::size_t kSimilarTermsPerTerm = 5;

using DocSet = std::vector<window::DocId>;

// `matched` united with every one of `postings` at once: a union of one list at a time would
// copy the growing set once per list.
void unite_all(DocSet& matched, std::span<const window::Postings* const> postings) {
  if (postings.empty()) return;
  std::size_t size = matched.size();
  for (const window::Postings* p : postings) size += p->size();
  matched.reserve(size);
  for (const window::Postings* p : postings) matched.insert(matched.end(), p->begin(), p->end());
  std::sort(matched.begin(), matched.end());
  matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
}

const window::Postings* postings_of(const window::Inverted& inverted, std::string_view term) {
  const auto it = inverted.find(term);
  return it == inverted.end() ? nullptr : &it->second;
}

std::vector<std::string> recall_terms(std::string_view query) {
  std::vector<std::string> terms = text::tokenize(query);
  std::erase_if(terms, [](const std::string& t) { return text::char_count(t) <= 2; });
  return terms;
}

// The owned fields of a twig line's record.
struct LineRecord {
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

// A parsed line: its record, or nothing for a line that is not JSON.
std::optional<LineRecord> parse_line(std::string_view text) {
  Result<json::Value> line = json::parse(text);
  if (!line) return std::nullopt;
  return LineRecord{
      .entry_hash = string_member(*line, "entryHash", ""),
      .content = string_member(*line, "content", ""),
      .session_id = string_member(*line, "sessionId", ""),
      .timestamp = string_member(*line, "timestamp", ""),
      .type = string_member(*line, "type", "unknown"),
  };
}

// The recall facts of a parsed line; its texts are not placed yet.
window::TwigRecallFacts recall_facts_of(const std::optional<LineRecord>& record) {
  window::TwigRecallFacts facts;
  if (!record) {
    facts.state = window::TwigRecallFacts::State::kEmpty;
    return facts;
  }
  window::SearchCandidate scored;
  scored.type = record->type;
  scored.content = record->content;
  facts.state = window::TwigRecallFacts::State::kMessage;
  facts.score = window::candidate_score(scored);
  facts.hash_fingerprint = window::twig_hash_fingerprint(record->entry_hash);
  facts.key_fingerprint =
      window::recall_key_fingerprint(record->session_id, record->type, record->content);
  return facts;
}

// Keeps `facts` of `record` as line `pos` of `table`, its texts appended to the table's, unless
// a text is too long for the facts' sizes (the line then stays underived in the table). Returns
// the facts kept in the table, or null.
const window::TwigRecallFacts* keep_recall_facts(window::TwigFileFacts& table, std::uint64_t pos,
                                                 window::TwigRecallFacts facts,
                                                 const std::optional<LineRecord>& record) {
  if (record) {
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (record->session_id.size() > kMax || record->type.size() > kMax ||
        record->timestamp.size() > kMax) {
      return nullptr;
    }
    facts.text_offset = table.recall_text.size();
    facts.session_size = static_cast<std::uint32_t>(record->session_id.size());
    facts.type_size = static_cast<std::uint32_t>(record->type.size());
    facts.timestamp_size = static_cast<std::uint32_t>(record->timestamp.size());
    table.recall_text += record->session_id;
    table.recall_text += record->type;
    table.recall_text += record->timestamp;
  }
  table.recall[pos] = facts;
  return &table.recall[pos];
}

// The reading of a twig file went wrong after its facts were taken (the file changed meanwhile,
// a short read): the recall starts again without the cache, whose answer is always right.
struct TwigChanged {};

// Where a recall finds one twig file: its path (the cache's key), and its name in the twig
// directory the cache holds open, when it does.
struct TwigFileRef {
  std::string path = {};
  std::string name = {};
  const window::OpenTwigHandle* dir = nullptr;
};

// One twig file of a recall read through its cached spans, whose identity the recall has just
// found equal to that of the facts: its lines are read on demand, through one descriptor of that
// very file that the cache holds open.
class SpanReader {
 public:
  SpanReader(window::TwigLineCache& cache, TwigFileRef file,
             std::shared_ptr<const window::TwigFileFacts> facts)
      : cache_(cache), file_(std::move(file)), facts_(std::move(facts)) {}
  SpanReader(const SpanReader&) = delete;
  SpanReader& operator=(const SpanReader&) = delete;

  const window::TwigFileFacts& facts() const { return *facts_; }

  // The bytes of line `pos` (a line the facts hold). Throws TwigChanged.
  std::string line(std::uint64_t pos) {
    if (!open_) {
      open_ = cache_.open_file(file_.dir, file_.path, file_.name, facts_->identity);
      if (!open_) throw TwigChanged{};
    }
    const window::TwigLineSpan span = facts_->spans[pos];
    std::string text(span.length, '\0');
    if (!window::pread_all(open_->fd(), text, span.offset)) throw TwigChanged{};
    return text;
  }

 private:
  window::TwigLineCache& cache_;
  TwigFileRef file_;
  std::shared_ptr<const window::TwigFileFacts> facts_;
  std::shared_ptr<const window::OpenTwigHandle> open_;
};

// The records of the lines a recall parsed, and the facts it derived that no table holds, in
// stores whose entries never move, so that a line's need holds pointers instead of a whole
// record and its facts: a recall ranking tens of thousands of lines from their cached facts
// parses only the few it answers, and its list of needs stays within what the scratch keeps.
using ParsedLines = std::deque<std::optional<LineRecord>>;
using DerivedFacts = std::deque<window::TwigRecallFacts>;

// The facts of a line that exists in no file.
const window::TwigRecallFacts kUnknownLine = {};

// A twig line a candidate needs. Once its file is read: its recall facts (state kUnknown for a
// line that does not exist or cannot be read), its record when the line was read for them, else
// the facts table their texts lie in and the reader that reads the line.
struct LineNeed {
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  // Into a facts table the recall holds, or its DerivedFacts.
  const window::TwigRecallFacts* facts = &kUnknownLine;
  // Into the recall's ParsedLines; null until the line is parsed.
  std::optional<LineRecord>* record = nullptr;
  const window::TwigFileFacts* table = nullptr;
  SpanReader* reader = nullptr;

  [[nodiscard]] bool present() const {
    return facts->state == window::TwigRecallFacts::State::kMessage;
  }

  std::string_view stored(std::uint64_t skip, std::uint32_t size) const {
    return std::string_view(table->recall_text).substr(facts->text_offset + skip, size);
  }
  std::string_view session_id() const {
    return record ? std::string_view((*record)->session_id) : stored(0, facts->session_size);
  }
  std::string_view type() const {
    return record ? std::string_view((*record)->type)
                  : stored(facts->session_size, facts->type_size);
  }
  std::string_view timestamp() const {
    return record ? std::string_view((*record)->timestamp)
                  : stored(std::uint64_t{facts->session_size} + facts->type_size,
                           facts->timestamp_size);
  }

  // The line's record, read and parsed once into `parsed`. Throws TwigChanged when a present line
  // no longer parses.
  const LineRecord& parse(ParsedLines& parsed) {
    if (record == nullptr) record = &parsed.emplace_back(parse_line(reader->line(twig_pos)));
    if (!*record) throw TwigChanged{};
    return **record;
  }
};

// Reads the recall facts of the needed lines of one twig file, all of one twig id. With a cache,
// a file whose identity matches stored facts is not read whole: only lines no recall derived
// before are read, by their span, and what is learnt is stored again. Otherwise the file is read
// whole, which is always what a recall without cache reads, and its spans and the needed lines'
// facts are stored.
class TwigFactsReader {
 public:
  TwigFactsReader(window::TwigLineCache* cache, ParsedLines& parsed)
      : cache_(cache), parsed_(parsed) {}
  TwigFactsReader(const TwigFactsReader&) = delete;
  TwigFactsReader& operator=(const TwigFactsReader&) = delete;

  // The needs of twig `twig_id` of `twig_dir`.
  void read(const std::filesystem::path& twig_dir, std::uint64_t twig_id,
            std::span<LineNeed*> needs) {
    TwigFileRef file{.name = twig::file_name(twig_id)};
    file.path = (twig_dir / file.name).native();
    if (cache_ == nullptr) {
      read_whole(file, needs, std::nullopt, {});
      return;
    }
    // The directory once per recall: each file is then found by its name alone.
    if (!dir_looked_up_) {
      dir_ = cache_->directory(twig_dir);
      dir_looked_up_ = true;
    }
    file.dir = dir_.get();
    const std::chrono::nanoseconds clock = window::TwigLineCache::coarse_now();
    const std::optional<window::TwigFileIdentity> identity =
        dir_ ? cache_->identity(twig_dir, dir_, file.name, file.path)
             : window::stat_twig_file(file.path);
    // What stat() cannot see, a read cannot open: every line stays unread.
    if (!identity) return;
    if (std::shared_ptr<const window::TwigFileFacts> facts = cache_->find(file.path, *identity)) {
      read_known(std::move(file), std::move(facts), needs, clock);
      return;
    }
    read_whole(file, needs, identity, clock);
  }

 private:
  void read_known(TwigFileRef file, std::shared_ptr<const window::TwigFileFacts> facts,
                  std::span<LineNeed*> needs, std::chrono::nanoseconds clock) {
    if (!facts->readable) return;
    const std::string path = file.path;
    SpanReader& reader = readers_.emplace_back(*cache_, std::move(file), facts);
    held_.push_back(facts);
    std::vector<LineNeed*> unknown;
    for (LineNeed* need : needs) {
      if (need->twig_pos >= facts->spans.size()) continue;
      need->reader = &reader;
      if (need->twig_pos < facts->recall.size() &&
          facts->recall[need->twig_pos].state != window::TwigRecallFacts::State::kUnknown) {
        need->facts = &facts->recall[need->twig_pos];
        need->table = facts.get();
      } else {
        unknown.push_back(need);
      }
    }
    if (unknown.empty()) return;
    auto learnt = std::make_shared<window::TwigFileFacts>(*facts);
    learnt->recall.resize(learnt->spans.size());
    for (LineNeed* need : unknown) {
      need->record = &parsed_.emplace_back(parse_line(reader.line(need->twig_pos)));
      derive(*learnt, *need);
    }
    held_.push_back(learnt);
    cache_->store(path, std::move(learnt), clock);
  }

  void read_whole(const TwigFileRef& file, std::span<LineNeed*> needs,
                  std::optional<window::TwigFileIdentity> identity,
                  std::chrono::nanoseconds clock) {
    Result<std::optional<std::string>> bytes = fs::read_file_if_exists(file.path);
    if (!bytes || !*bytes) return;
    window::WholeTwigFile whole = window::whole_twig_file(**bytes, identity);
    if (whole.facts->readable) whole.facts->recall.resize(whole.lines.size());
    for (LineNeed* need : needs) {
      if (need->twig_pos >= whole.lines.size()) continue;
      need->record = &parsed_.emplace_back(parse_line(whole.lines[need->twig_pos]));
      derive(*whole.facts, *need);
    }
    held_.push_back(whole.facts);
    if (whole.cacheable && cache_ != nullptr) {
      cache_->store(file.path, std::move(whole.facts), clock);
    }
  }

  // The facts of the need's parsed line, kept in `table` (whose recall facts have room for the
  // line) and pointed at there, else in derived_.
  void derive(window::TwigFileFacts& table, LineNeed& need) {
    const window::TwigRecallFacts facts = recall_facts_of(*need.record);
    const window::TwigRecallFacts* kept =
        keep_recall_facts(table, need.twig_pos, facts, *need.record);
    need.facts = kept != nullptr ? kept : &derived_.emplace_back(facts);
  }

  window::TwigLineCache* cache_;
  ParsedLines& parsed_;
  DerivedFacts derived_;
  // The twig directory held open, once looked up; null when it could not be.
  std::shared_ptr<const window::OpenTwigHandle> dir_;
  bool dir_looked_up_ = false;
  std::deque<SpanReader> readers_;
  // Every facts table a need points into, alive until the recall has answered.
  std::vector<std::shared_ptr<const window::TwigFileFacts>> held_;
};

// The per-match lists of one recall, each in the process's scratch: for a term in most of a large
// core's messages they are hundreds of KiB to MiBs each, which would otherwise be fresh blocks
// (mapped and faulted in again) every request.
struct InWindowList;
struct LineOfList;
struct LinesList;
struct ByTwigList;
struct CandidateList;
struct KeptList;
struct SlotTable;
struct NextSlotList;
struct OrderList;

// One match of the recall as ranking sees it: the visible candidate that passed the type filter,
// its score, the fingerprint of its duplicate key and its timestamp; everything else is found
// again through its index into the matches.
struct Candidate {
  std::size_t match = 0;
  double score = 0.0;
  std::uint64_t key = 0;
  std::string_view timestamp = {};
};

// The recall's view of its matches: where each is read from, and its candidate as shown.
class Matches {
 public:
  Matches(const FullRecallInput& input, std::span<const window::DocId> docs,
          std::span<const window::DiskDocLocation> places,
          std::span<const window::SearchCandidate* const> in_window,
          std::span<LineNeed* const> line_of, ParsedLines& parsed)
      : input_(input),
        docs_(docs),
        places_(places),
        in_window_(in_window),
        line_of_(line_of),
        parsed_(parsed) {}

  [[nodiscard]] window::DocId doc(std::size_t i) const { return docs_[i]; }
  [[nodiscard]] window::DiskDocLocation place(std::size_t i) const { return places_[i]; }
  [[nodiscard]] const window::SearchCandidate* window(std::size_t i) const { return in_window_[i]; }
  [[nodiscard]] LineNeed* line(std::size_t i) const { return line_of_[i]; }

  // The match's candidate before its content is needed: session id, type and timestamp set, its
  // deleted and restricted marks final, no content (a window record's own fields otherwise). For
  // a line, whether it may be hidden is looked up in `hidden` first. Throws TwigChanged.
  window::SearchCandidate shown(std::size_t i, window::HiddenHashes& hidden) const {
    window::SearchCandidate c;
    if (const window::SearchCandidate* w = in_window_[i]) {
      c = *w;
      c.deleted = c.deleted || input_.deleted->contains(c.entry_hash);
      c.restricted = c.restricted || input_.restricted->contains(c.entry_hash);
      return c;
    }
    LineNeed* line = line_of_[i];
    c.session_id = line->session_id();
    c.type = line->type();
    c.timestamp = line->timestamp();
    if (hidden.may_contain(line->facts->hash_fingerprint)) {
      const LineRecord& record = line->parse(parsed_);
      c.deleted = input_.deleted->contains(record.entry_hash);
      c.restricted = input_.restricted->contains(record.entry_hash);
    }
    return c;
  }

  std::string_view session_id(std::size_t i) const {
    return in_window_[i] != nullptr ? in_window_[i]->session_id : line_of_[i]->session_id();
  }
  std::string_view type(std::size_t i) const {
    return in_window_[i] != nullptr ? in_window_[i]->type : line_of_[i]->type();
  }
  // Throws TwigChanged.
  std::string_view content(std::size_t i) const {
    return in_window_[i] != nullptr ? in_window_[i]->content
                                    : std::string_view(line_of_[i]->parse(parsed_).content);
  }
  const LineRecord& record(std::size_t i) const { return line_of_[i]->parse(parsed_); }

  // Whether two candidates are duplicates: the same text session id + "|" + type + "|" +
  // content. Throws TwigChanged.
  bool same_key(const Candidate& a, const Candidate& b) const {
    const auto text = [this](const Candidate& c) {
      std::string key(session_id(c.match));
      key += '|';
      key += type(c.match);
      key += '|';
      key += content(c.match);
      return key;
    };
    return a.key == b.key && text(a) == text(b);
  }

 private:
  const FullRecallInput& input_;
  std::span<const window::DocId> docs_;
  std::span<const window::DiskDocLocation> places_;
  std::span<const window::SearchCandidate* const> in_window_;
  std::span<LineNeed* const> line_of_;
  ParsedLines& parsed_;
};

// Key fingerprint -> the first kept slot with it, open addressing in the process's scratch: a
// node-based map allocated a node per candidate and a bucket array beside them every recall.
class FirstSlots {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  explicit FirstSlots(std::size_t entries) {
    std::size_t size = 16;
    while (size < entries * 2) size *= 2;
    table_->assign(size, Entry{});
    mask_ = size - 1;
  }

  // The first slot with `key`, or kNone after recording `slot` as the first one.
  std::size_t find_or_add(std::uint64_t key, std::size_t slot) {
    std::vector<Entry>& table = *table_;
    for (std::size_t at = mix(key) & mask_;; at = (at + 1) & mask_) {
      Entry& e = table[at];
      if (e.slot == kNone) {
        e = Entry{key, slot};
        return kNone;
      }
      if (e.key == key) return e.slot;
    }
  }

 private:
  struct Entry {
    std::uint64_t key = 0;
    std::size_t slot = kNone;
  };
  static std::size_t mix(std::uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
  }

  scratch::SharedVector<Entry, SlotTable> table_;
  std::size_t mask_ = 0;
};

// The recall over the matched documents at their places, with `cache` (or none). Throws
// TwigChanged.
window::RecallResponse recall_matches(const FullRecallInput& input,
                                      const window::RecallParams& params,
                                      std::span<const window::DocId> matched,
                                      std::span<const window::DiskDocLocation> places,
                                      window::TwigLineCache* cache) {
  // Each match's window record: each window record, in window order so that of two at one place
  // the later wins, given to the matches at its place.
  scratch::SharedVector<const window::SearchCandidate*, InWindowList> in_window_list;
  std::vector<const window::SearchCandidate*>& in_window = *in_window_list;
  in_window.assign(matched.size(), nullptr);
  if (!input.window.empty()) {
    const bool ascend = places_ascend(places);
    const std::optional<WindowPlaceLookup> lookup =
        ascend ? std::nullopt : std::optional<WindowPlaceLookup>(places);
    const auto before = [](const window::DiskDocLocation& a, const window::DiskDocLocation& b) {
      return std::pair(a.twig_id, a.twig_pos) < std::pair(b.twig_id, b.twig_pos);
    };
    for (const window::SearchCandidate& message : input.window) {
      if (!message.twig_id || !message.twig_pos) continue;
      if (ascend) {
        const window::DiskDocLocation at{*message.twig_id, *message.twig_pos};
        const auto [from, to] = std::equal_range(places.begin(), places.end(), at, before);
        for (auto it = from; it != to; ++it) {
          in_window[static_cast<std::size_t>(it - places.begin())] = &message;
        }
        continue;
      }
      for (const std::size_t i : lookup->at(*message.twig_id, *message.twig_pos)) {
        in_window[i] = &message;
      }
    }
  }

  // The needs stay where they are once made (the lists below point at them): room for every
  // match is taken first.
  scratch::SharedVector<LineNeed, LinesList> lines_list;
  std::vector<LineNeed>& lines = *lines_list;
  lines.reserve(matched.size());
  scratch::SharedVector<LineNeed*, LineOfList> line_of_list;
  std::vector<LineNeed*>& line_of = *line_of_list;
  line_of.assign(matched.size(), nullptr);
  for (std::size_t i = 0; i < matched.size(); ++i) {
    if (in_window[i] != nullptr) continue;
    line_of[i] =
        &lines.emplace_back(LineNeed{.twig_id = places[i].twig_id, .twig_pos = places[i].twig_pos});
  }

  // Each twig file is visited once, for all the lines it holds for this recall.
  scratch::SharedVector<LineNeed*, ByTwigList> by_twig_list;
  std::vector<LineNeed*>& by_twig = *by_twig_list;
  by_twig.reserve(lines.size());
  for (LineNeed& need : lines) by_twig.push_back(&need);
  const auto by_twig_id = [](const LineNeed* a, const LineNeed* b) {
    return a->twig_id < b->twig_id;
  };
  if (!std::is_sorted(by_twig.begin(), by_twig.end(), by_twig_id)) {
    std::stable_sort(by_twig.begin(), by_twig.end(), by_twig_id);
  }
  ParsedLines parsed;
  TwigFactsReader reader(cache, parsed);
  for (std::size_t from = 0; from < by_twig.size();) {
    std::size_t to = from + 1;
    while (to < by_twig.size() && by_twig[to]->twig_id == by_twig[from]->twig_id) ++to;
    reader.read(input.twig_dir, by_twig[from]->twig_id,
                std::span<LineNeed*>(by_twig).subspan(from, to - from));
    from = to;
  }

  // The visible candidates that pass the type filter, scored, in match order.
  const Matches matches(input, matched, places, in_window, line_of, parsed);
  const std::optional<std::vector<std::string_view>> allowed_types =
      window::recall_type_filter(params.type);
  window::HiddenHashes hidden(*input.deleted, *input.restricted);
  scratch::SharedVector<Candidate, CandidateList> candidate_list;
  std::vector<Candidate>& candidates = *candidate_list;
  candidates.reserve(matched.size());
  for (std::size_t i = 0; i < matched.size(); ++i) {
    const window::SearchCandidate* window = in_window[i];
    if (window == nullptr && !line_of[i]->present()) continue;
    const window::SearchCandidate shown = matches.shown(i, hidden);
    if (!window::is_visible(shown, params) || !session_allowed(input, shown.session_id)) continue;
    if (allowed_types && std::find(allowed_types->begin(), allowed_types->end(), shown.type) ==
                             allowed_types->end()) {
      continue;
    }
    Candidate c{.match = i, .timestamp = shown.timestamp};
    if (window != nullptr) {
      c.score = input.window_scores.empty()
                    ? window::candidate_score(*window)
                    : input.window_scores[static_cast<std::size_t>(window - input.window.data())];
      c.key = window::recall_key_fingerprint(shown.session_id, shown.type, window->content);
    } else {
      c.score = line_of[i]->facts->score;
      c.key = line_of[i]->facts->key_fingerprint;
    }
    candidates.push_back(c);
  }

  // Duplicates: of two, the higher score stays, at equal scores the later of two with the
  // greater or equal timestamp text, in the place of the first (answer_recall()'s rule). Only
  // candidates with equal key fingerprints are compared by their text.
  scratch::SharedVector<const Candidate*, KeptList> kept_list;
  std::vector<const Candidate*>& kept = *kept_list;
  kept.reserve(candidates.size());
  // Each slot -> the next one with the same key fingerprint.
  constexpr std::size_t kNone = FirstSlots::kNone;
  FirstSlots first_slot(candidates.size());
  scratch::SharedVector<std::size_t, NextSlotList> next_slot_list;
  std::vector<std::size_t>& next_slot = *next_slot_list;
  next_slot.reserve(candidates.size());
  for (const Candidate& c : candidates) {
    const std::size_t head = first_slot.find_or_add(c.key, kept.size());
    std::size_t slot = kNone;
    if (head != kNone) {
      for (std::size_t s = head; s != kNone; s = next_slot[s]) {
        if (matches.same_key(*kept[s], c)) {
          slot = s;
          break;
        }
        if (next_slot[s] == kNone) {
          next_slot[s] = kept.size();
          break;
        }
      }
    }
    if (slot == kNone) {
      kept.push_back(&c);
      next_slot.push_back(kNone);
      continue;
    }
    const Candidate*& current = kept[slot];
    const bool higher = c.score > current->score;
    const bool equal = !higher && !(c.score < current->score);
    if (higher || (equal && c.timestamp >= current->timestamp)) current = &c;
  }

  // The first `limit` in the recall order (sort_hits(), stable), then answered from their full
  // records.
  scratch::SharedVector<std::size_t, OrderList> order_list;
  std::vector<std::size_t>& order = *order_list;
  order.resize(kept.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(params.limit, kept.size()));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                    [&kept](std::size_t a, std::size_t b) {
                      const Candidate& x = *kept[a];
                      const Candidate& y = *kept[b];
                      if (x.score > y.score) return true;
                      if (y.score > x.score) return false;
                      if (x.timestamp != y.timestamp) return x.timestamp > y.timestamp;
                      return a < b;
                    });
  std::vector<window::SearchCandidate> answered;
  answered.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = kept[order[k]]->match;
    window::SearchCandidate full = matches.shown(i, hidden);
    if (matches.window(i) == nullptr) {
      const LineRecord& record = matches.record(i);
      full.session_id = record.session_id;
      full.type = record.type;
      full.timestamp = record.timestamp;
      full.entry_hash = record.entry_hash;
    }
    full.content = matches.content(i);
    full.twig_id = matches.place(i).twig_id;
    full.twig_pos = matches.place(i).twig_pos;
    full.doc_id = matches.doc(i);
    answered.push_back(full);
  }
  std::vector<window::ScoredCandidate> scored;
  scored.reserve(n);
  for (std::size_t k = 0; k < n; ++k) scored.push_back({&answered[k], kept[order[k]]->score});
  window::RecallResponse response = window::answer_recall(scored, params);
  response.total_matches = kept.size();
  return response;
}

}  // namespace

FullRecallMatches find_full_recall_matches(const full::FullSearchIndex& index,
                                           std::string_view query) {
  FullRecallMatches out;
  out.docs = full_recall_matches(index, query);
  out.places = doc_places(index.doc_locations, out.docs);
  return out;
}

bool places_ascend(std::span<const window::DiskDocLocation> places) noexcept {
  return std::is_sorted(places.begin(), places.end(),
                        [](const window::DiskDocLocation& a, const window::DiskDocLocation& b) {
                          return std::pair(a.twig_id, a.twig_pos) <
                                 std::pair(b.twig_id, b.twig_pos);
                        });
}

WindowPlaceLookup::WindowPlaceLookup(std::span<const window::DiskDocLocation> places)
    : places_(places), by_place_(places.size()) {
  for (std::size_t i = 0; i < by_place_.size(); ++i) by_place_[i] = i;
  const auto before = [this](std::size_t a, std::size_t b) {
    const window::DiskDocLocation& x = places_[a];
    const window::DiskDocLocation& y = places_[b];
    return std::pair(x.twig_id, x.twig_pos) < std::pair(y.twig_id, y.twig_pos);
  };
  // Documents ascend, and so do their places unless messages were committed out of order: most
  // lookups need no sort.
  if (!std::is_sorted(by_place_.begin(), by_place_.end(), before)) {
    std::stable_sort(by_place_.begin(), by_place_.end(), before);
  }
}

std::span<const std::size_t> WindowPlaceLookup::at(std::uint64_t twig_id,
                                                   std::uint64_t twig_pos) const {
  const std::pair<std::uint64_t, std::uint64_t> key(twig_id, twig_pos);
  const auto place_of = [this](std::size_t i) {
    return std::pair(places_[i].twig_id, places_[i].twig_pos);
  };
  const auto from = std::lower_bound(by_place_.begin(), by_place_.end(), key,
                                     [&](std::size_t i, const auto& k) { return place_of(i) < k; });
  auto to = from;
  while (to != by_place_.end() && place_of(*to) == key) ++to;
  return std::span<const std::size_t>(by_place_).subspan(
      static_cast<std::size_t>(from - by_place_.begin()), static_cast<std::size_t>(to - from));
}

namespace {

// The cascade of full_recall_matches(); with a budget, nothing instead once it would go through
// postings of more documents than that in all or reach the similar-term stage, which reads every
// vocabulary term.
std::optional<DocSet> cascade(const full::FullSearchIndex& index, std::string_view query,
                              std::optional<std::size_t> budget, std::size_t similar_budget,
                              std::size_t scanned_terms) {
  const std::vector<std::string> terms = recall_terms(query);
  if (terms.empty()) return DocSet();
  const window::Inverted& inverted = index.inverted;
  std::size_t spent = 0;
  const auto affordable = [&](const window::Postings& postings) {
    spent += postings.size();
    return !budget || spent <= *budget;
  };

  DocSet matched = scratch::SharedVector<window::DocId, MatchedDocsScratch>().release();
  const auto over_budget = [&matched] {
    const scratch::SharedVector<window::DocId, MatchedDocsScratch> back(std::move(matched));
    return std::nullopt;
  };
  if (const window::Postings* first = postings_of(inverted, terms.front())) {
    if (!affordable(*first)) return over_budget();
    matched.assign(first->begin(), first->end());
    for (std::size_t i = 1; i < terms.size() && !matched.empty(); ++i) {
      const window::Postings* next = postings_of(inverted, terms[i]);
      if (next == nullptr) {
        matched.clear();
        break;
      }
      if (!affordable(*next)) return over_budget();
      keep_common(matched, *next);
    }
  }
  if (matched.size() >= kAllTermsEnough) return matched;

  std::vector<const window::Postings*> found;
  for (const std::string& term : window::expand_synonyms(terms)) {
    if (text::char_count(term) <= 2) continue;
    if (const window::Postings* p = postings_of(inverted, term)) {
      if (!affordable(*p)) return over_budget();
      found.push_back(p);
    }
  }
  unite_all(matched, found);
  if (matched.size() >= kSynonymsEnough) return matched;
  if (budget) return over_budget();

  // A repeated term has the same similar terms: each distinct one is looked up once.
  std::vector<std::string_view> distinct;
  std::unordered_set<std::string_view> seen;
  for (const std::string& term : terms) {
    if (seen.insert(term).second) distinct.push_back(term);
  }
  std::vector<std::string> similar;
  const auto keep_best = [&similar](const std::vector<window::FuzzyMatch>& matches) {
    const std::size_t n = std::min(matches.size(), kSimilarTermsPerTerm);
    for (std::size_t i = 0; i < n; ++i) similar.push_back(matches[i].term);
  };
  if (distinct.size() <= scanned_terms) {
    // A few scans cost less than the finder's table, which an ordinary query would build anew
    // each time; so few scans need no budget either.
    for (const std::string_view term : distinct)
      keep_best(window::fuzzy_vocabulary_edit(inverted, term));
  } else {
    window::SimilarTermFinder finder(inverted);
    window::WorkBudget work(similar_budget);
    for (const std::string_view term : distinct) {
      const std::optional<std::vector<window::FuzzyMatch>> matches = finder.find(term, work);
      if (!matches) break;
      keep_best(*matches);
    }
  }
  std::sort(similar.begin(), similar.end());
  similar.erase(std::unique(similar.begin(), similar.end()), similar.end());
  found.clear();
  for (const std::string& term : similar) {
    if (const window::Postings* p = postings_of(inverted, term)) found.push_back(p);
  }
  unite_all(matched, found);
  return matched;
}

}  // namespace

std::vector<window::DocId> full_recall_matches(const full::FullSearchIndex& index,
                                               std::string_view query,
                                               std::size_t similar_term_budget,
                                               std::size_t scanned_terms) {
  return *cascade(index, query, std::nullopt, similar_term_budget, scanned_terms);
}

std::optional<FullRecallMatches> find_full_recall_matches_within(const full::FullSearchIndex& index,
                                                                 std::string_view query,
                                                                 std::size_t budget) {
  std::optional<DocSet> docs =
      cascade(index, query, budget, kSimilarTermBudget, kScannedSimilarTerms);
  if (!docs) return std::nullopt;
  FullRecallMatches out;
  out.docs = std::move(*docs);
  out.places = doc_places(index.doc_locations, out.docs);
  return out;
}

window::RecallResponse full_recall_blocking(const FullRecallInput& input) {
  const window::RecallParams params{.query = input.query,
                                    .session_id = input.session_id,
                                    .limit = input.limit,
                                    .type = input.type,
                                    .from = input.from,
                                    .to = input.to};
  if (input.query.empty() || (!input.index && !input.matches))
    return window::empty_recall_response(params);
  FullRecallMatches found;
  if (!input.matches) found = find_full_recall_matches(*input.index, input.query);
  const FullRecallMatches& matches = input.matches ? *input.matches : found;
  if (matches.docs.empty()) return window::empty_recall_response(params);
  if (input.twig_cache != nullptr) {
    try {
      return recall_matches(input, params, matches.docs, matches.places, input.twig_cache);
    } catch (const TwigChanged&) {
      // Answered below from the files as they are now.
    }
  }
  try {
    return recall_matches(input, params, matches.docs, matches.places, nullptr);
  } catch (const TwigChanged&) {
    // Unreachable: without a cache every line is read with its file, before it is needed.
    return window::empty_recall_response(params);
  }
}

boost::asio::awaitable<window::RecallResponse> full_recall(FullRecallInput input) {
  auto job = [&input] { return full_recall_blocking(input); };
  try {
    window::RecallResponse response = co_await rt::run_blocking(std::move(job));
    co_return response;
  } catch (...) {
    // The recall has no error result; a pool that cannot take the job costs only a slower answer.
  }
  co_return full_recall_blocking(input);
}

}  // namespace velk::search::full
