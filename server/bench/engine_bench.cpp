// Salience search, recall and fuzzy lookup over a window of 5000 synthetic messages: a rare
// term, a term in 80% of the messages, a two-term query and a one-edit typo. Each benchmark
// reports the median and the 99th percentile of single calls (p50_us, p99_us). The "Cached"
// variants hand the scorers the derived text of every message, as a window that keeps it would.
// Beside them, in the same run, SQLite FTS5 over the same contents in an in-memory database
// (bm25, ORDER BY rank LIMIT 10), timed the same way.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "search/window/engine.hpp"
#include "search/window/fuzzy.hpp"
#include "search/window/index.hpp"

namespace {

using namespace velk::search;

// The positions 17, 2500 and 4980 that window() gives the rare term must stay below this count, or
// the Rare queries lose hits.
constexpr std::size_t kWindow = 5000;
// Document id of message 0, so message i has id kBase + i. The index, the candidates, the scorer
// calls and the FTS5 rowids must all use the same base.
constexpr velk::search::window::DocId kBase = 120000;

// Linear congruential generator with a fixed seed: each default-constructed instance yields the
// same sequence, so the corpus is the same in every run. The state wraps modulo 2^64 by unsigned
// arithmetic.
struct Lcg {
  std::uint64_t state = 0x2545f4914f6cdd1dULL;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so the upper 31 bits are
    // returned.
    return static_cast<std::uint32_t>(state >> 33);
  }
  // Gives 0 to n - 1; n must not be zero.
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

// Builds words of two to four syllables. Repeats are kept, so the result has exactly size entries
// but can hold fewer distinct words.
std::vector<std::string> vocabulary(std::size_t size) {
  static const char* const syllables[] = {"ka",  "to", "mi", "ser", "ver", "lan", "da",  "ne",
                                          "rü",  "bo", "ga", "lo",  "pe",  "ti",  "chu", "an",
                                          "weg", "zu", "ö",  "in",  "st",  "ra",  "me",  "ßa"};
  Lcg rng;
  std::vector<std::string> words;
  while (words.size() < size) {
    std::string w;
    const std::uint32_t n = 2 + rng.below(3);
    // The bound 24 is the length of the syllable table and must change with it.
    for (std::uint32_t k = 0; k < n; ++k) w += syllables[rng.below(24)];
    words.push_back(std::move(w));
  }
  return words;
}

struct Message {
  std::string session;
  std::string type;
  std::string timestamp;
  std::string content;
  std::string entry_hash;
};

// 5000 messages of 10 to 60 words (Zipf-like), a third of them JSON turns. "common" is in 80% of
// them, "seltenwort" in three, "kubernetes" and "deployment" together in 2%, and "kubernetes"
// alone in 8% more.
const std::vector<Message>& window() {
  // Built on the first call and never freed: the index, the candidates and the SQLite bindings
  // keep views or pointers into these strings.
  static const auto* const messages = [] {
    const std::vector<std::string> words = vocabulary(8000);
    static const char* const types[] = {"user", "assistant", "thinking", "tool"};
    Lcg rng;
    auto* out = new std::vector<Message>();
    for (std::size_t i = 0; i < kWindow; ++i) {
      std::string text;
      const std::uint32_t n = 10 + rng.below(51);
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t r = rng.below(static_cast<std::uint32_t>(words.size()));
        // Taking r modulo a second random bound favours low positions, which makes some words
        // frequent. With r = 5000, a bound of 3000 picks word 2000 and a bound of 100 picks word
        // 0.
        std::string w = words[r % (1 + rng.below(static_cast<std::uint32_t>(words.size())))];
        // About one word in six gets a capital. The range test skips words that start with "ö" or
        // "ß", whose first byte belongs to a UTF-8 sequence that subtracting 32 would break.
        if (rng.below(6) == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
        text += w;
        text += rng.below(9) == 0 ? ", " : " ";
      }
      if (rng.below(10) < 8) text += " Common";
      if (i == 17 || i == 2500 || i == 4980) text += " seltenwort";
      // One draw decides both cases, so they exclude each other: 0 and 1 add the pair, 2 to 9 the
      // single word, and 10 to 99 nothing.
      const std::uint32_t k8s = rng.below(100);
      if (k8s < 2) text += " kubernetes deployment";
      if (k8s >= 2 && k8s < 10) text += " Kubernetes";
      Message m;
      m.session = "session-" + std::to_string(rng.below(8));
      m.type = types[rng.below(4)];
      // Adding 10 keeps every field at two digits without padding: message 4980 gets day 14,
      // minute 43, second 40. Times don't rise steadily with i, since the seconds start again
      // every 50 messages.
      m.timestamp = "2024-03-" + std::to_string(10 + i / 1000) +
                    "T10:" + std::to_string(10 + (i / 60) % 50) + ":" +
                    std::to_string(10 + i % 50) + "+00:00";
      // The text goes into the JSON unescaped, which works because it holds only letters, commas
      // and blanks. A quote or backslash in the vocabulary would break it.
      m.content = rng.below(3) == 0 ? R"([{"type":"text","text":")" + text + R"("}])" : text;
      m.entry_hash = "hash" + std::to_string(i);
      out->push_back(std::move(m));
    }
    return out;
  }();
  return *messages;
}

const velk::search::window::WindowIndex& window_index() {
  static const auto* const built = [] {
    std::vector<std::string_view> contents;
    for (const Message& m : window()) contents.push_back(m.content);
    auto* idx = new velk::search::window::WindowIndex(
        velk::search::window::build_window_index(contents, kBase));
    // Done here, once, so that the cost of this step falls in the setup and not in a measured
    // call.
    velk::search::window::ensure_trigram_index(*idx);
    return idx;
  }();
  return *built;
}

// Entry i belongs to message i. The vector is complete before it is returned and never changes, so
// candidates can hold pointers to its elements.
const std::vector<velk::search::window::DerivedText>& derived() {
  static const auto* const texts = [] {
    auto* out = new std::vector<velk::search::window::DerivedText>();
    for (const Message& m : window()) out->push_back(velk::search::window::derive_text(m.content));
    return out;
  }();
  return *texts;
}

std::vector<velk::search::window::SalienceCandidate> salience_candidates(bool cached) {
  std::vector<velk::search::window::SalienceCandidate> out;
  const auto& msgs = window();
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    // The derived texts are built only if a cached variant asks for them; otherwise the candidate
    // carries a null pointer.
    out.push_back(
        {msgs[i].session, msgs[i].type, msgs[i].content, false, cached ? &derived()[i] : nullptr});
  }
  return out;
}

std::vector<velk::search::window::SearchCandidate> recall_candidates(bool cached) {
  std::vector<velk::search::window::SearchCandidate> out;
  const auto& msgs = window();
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    velk::search::window::SearchCandidate c;
    // Splits the document id into a twig of 2048 entries and a position in it: id 120000 gives
    // twig 58, position 1216.
    c.twig_id = (kBase + i) / 2048;
    c.twig_pos = (kBase + i) % 2048;
    c.session_id = msgs[i].session;
    c.type = msgs[i].type;
    c.timestamp = msgs[i].timestamp;
    c.content = msgs[i].content;
    c.entry_hash = msgs[i].entry_hash;
    c.doc_id = kBase + i;
    c.derived = cached ? &derived()[i] : nullptr;
    out.push_back(c);
  }
  return out;
}

// Times every call on its own and reports the median and the 99th percentile.
template <class Call>
void timed(benchmark::State& state, Call&& call) {
  std::vector<double> us;
  // Avoids reallocation during the first 4096 calls. Storing a sample lies outside its own clock
  // readings, but still inside the library's loop time.
  us.reserve(4096);
  std::uint64_t matches = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    matches = call();
    const auto end = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) {
    // Index q * size, cut to a whole number and capped at the last sample: of 200 samples, p50
    // reads index 100 and p99 index 198. There must be at least one sample, as size() - 1 wraps on
    // an empty vector.
    return us[std::min(us.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  // The result of the last call alone, as a check that the query found what the corpus holds.
  state.counters["matches"] = static_cast<double>(matches);
}

// The syllables cannot form any of these query words (a "k", for one, is always followed by "a"),
// so hits come only from the words window() adds.
constexpr std::string_view kRare = "seltenwort";
constexpr std::string_view kCommon = "common";
constexpr std::string_view kTwoTerms = "kubernetes deployment";
constexpr std::string_view kTypo = "kubernetis";

void salience(benchmark::State& state, std::string_view query, bool cached) {
  const velk::search::window::WindowIndex& idx = window_index();
  // Index and candidates are ready before timed() starts, so the samples cover ranking alone.
  const auto candidates = salience_candidates(cached);
  timed(state, [&] {
    const auto r =
        velk::search::window::rank_salience(idx, candidates, query, 10, std::nullopt, kBase);
    return r.total_matches;
  });
}

void recall(benchmark::State& state, std::string_view query, bool cached) {
  const velk::search::window::WindowIndex& idx = window_index();
  const auto candidates = recall_candidates(cached);
  timed(state, [&] {
    const auto r = velk::search::window::search(idx, candidates, {.query = query});
    return r.total_matches;
  });
}

void fuzzy(benchmark::State& state, std::string_view query) {
  // The lookup takes a snapshot, so the shared index is copied into one, once and before timing.
  const velk::search::window::WindowIndexSnapshot idx =
      std::make_shared<velk::search::window::WindowIndex>(window_index());
  const auto candidates = salience_candidates(false);
  timed(state, [&] {
    // Each call gets its own copy of the handle, and that copy is part of the measured time.
    velk::search::window::WindowIndexSnapshot snapshot = idx;
    const auto r = velk::search::window::fuzzy_lookup(snapshot, candidates, query, 10, std::nullopt,
                                                      std::nullopt, kBase);
    return r.total_matches;
  });
}

// The window's contents in an FTS5 table, built once.
sqlite3* fts5_window() {
  static sqlite3* const db = [] {
    sqlite3* out = nullptr;
    // Creating the table fails if SQLite was built without FTS5; the run then aborts, as there is
    // no baseline to measure.
    if (sqlite3_open(":memory:", &out) != SQLITE_OK ||
        sqlite3_exec(out, "CREATE VIRTUAL TABLE m USING fts5(content)", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
      std::abort();
    }
    // One transaction around all inserts spares a commit per row.
    sqlite3_exec(out, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(out, "INSERT INTO m(rowid, content) VALUES (?, ?)", -1, &insert, nullptr);
    const auto& msgs = window();
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(kBase + i));
      // SQLITE_STATIC makes SQLite read the bytes in place, which is valid because window() never
      // frees them.
      sqlite3_bind_text(insert, 2, msgs[i].content.data(), static_cast<int>(msgs[i].content.size()),
                        SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(out, "COMMIT", nullptr, nullptr, nullptr);
    return out;
  }();
  return db;
}

// The baseline: the ten best rows by bm25, read to the end; "matches" is the rows returned.
void fts5(benchmark::State& state, std::string_view query) {
  sqlite3* db = fts5_window();
  sqlite3_stmt* select = nullptr;
  // Prepared once, so parsing the SQL isn't measured. FTS5 joins blank-separated terms with AND,
  // so the two-term query needs both words, and the typo finds no row.
  sqlite3_prepare_v2(db, "SELECT rowid FROM m WHERE m MATCH ? ORDER BY rank LIMIT 10", -1, &select,
                     nullptr);
  timed(state, [&] {
    sqlite3_bind_text(select, 1, query.data(), static_cast<int>(query.size()), SQLITE_STATIC);
    std::uint64_t rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) ++rows;
    // Rewinds the statement so that the next call can bind and run it again; this counts towards
    // the measured time.
    sqlite3_reset(select);
    return rows;
  });
  sqlite3_finalize(select);
}

void vocabulary_edit(benchmark::State& state, std::string_view term) {
  const velk::search::window::WindowIndex& idx = window_index();
  // The number of entries in the inverted index, to set the time of the vocabulary lookup against
  // its size.
  state.counters["terms"] = static_cast<double>(idx.inverted.size());
  timed(state,
        [&] { return velk::search::window::fuzzy_vocabulary_edit(idx.inverted, term).size(); });
}

// Registers the run as "salience/Rare". The data is built when a benchmark first needs it, not at
// registration.
BENCHMARK_CAPTURE(salience, Rare, kRare, false);
BENCHMARK_CAPTURE(salience, Common80, kCommon, false);
BENCHMARK_CAPTURE(salience, Common80Cached, kCommon, true);
BENCHMARK_CAPTURE(salience, TwoTerms, kTwoTerms, false);
BENCHMARK_CAPTURE(salience, TwoTermsCached, kTwoTerms, true);
BENCHMARK_CAPTURE(salience, Typo, kTypo, false);

BENCHMARK_CAPTURE(recall, Rare, kRare, false);
BENCHMARK_CAPTURE(recall, Common80, kCommon, false);
BENCHMARK_CAPTURE(recall, Common80Cached, kCommon, true);
BENCHMARK_CAPTURE(recall, TwoTerms, kTwoTerms, false);
BENCHMARK_CAPTURE(recall, TwoTermsCached, kTwoTerms, true);
BENCHMARK_CAPTURE(recall, Typo, kTypo, false);
BENCHMARK_CAPTURE(recall, TypoCached, kTypo, true);

BENCHMARK_CAPTURE(fuzzy, Rare, kRare);
BENCHMARK_CAPTURE(fuzzy, Common80, kCommon);
BENCHMARK_CAPTURE(fuzzy, TwoTerms, kTwoTerms);
BENCHMARK_CAPTURE(fuzzy, Typo, kTypo);

BENCHMARK_CAPTURE(vocabulary_edit, Typo, kTypo);

// The same labels and queries as the uncached runs above, so the results can be compared line by
// line.
BENCHMARK_CAPTURE(fts5, Rare, kRare);
BENCHMARK_CAPTURE(fts5, Common80, kCommon);
BENCHMARK_CAPTURE(fts5, TwoTerms, kTwoTerms);
BENCHMARK_CAPTURE(fts5, Typo, kTypo);

}  // namespace

BENCHMARK_MAIN();
