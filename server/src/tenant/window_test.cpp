#include "tenant/window.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "runtimecfg/testing.hpp"
#include "search/text/text.hpp"
#include "search/window/engine.hpp"
#include "search/window/index.hpp"
#include "search/window/index_disk.hpp"
#include "tenant/testing.hpp"

namespace velk::tenant {
namespace VELK_TEST_UNIT {

namespace asio = boost::asio;
using runtimecfg::testing::CleanEnv;
using runtimecfg::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::TempDir;

WindowMessage message(std::string entry_hash, std::string content, std::uint64_t twig_pos = 0) {
  WindowMessage m;
  m.session_id = "s1";
  m.type = "user";
  m.timestamp = "2026-01-01T00:00:" + std::to_string(10 + twig_pos % 50) + "Z";
  m.entry_hash = std::move(entry_hash);
  m.content = std::move(content);
  m.twig_pos = twig_pos;
  return m;
}

std::vector<WindowMessage> messages(const std::vector<std::string>& contents,
                                    std::uint64_t first_pos = 0) {
  std::vector<WindowMessage> out;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    out.push_back(message("h" + std::to_string(first_pos + i), contents[i], first_pos + i));
  }
  return out;
}

// A core as the load leaves it: the window filled, its tokenless messages counted, the index
// start following the physical count.
Core loaded_core(const stdfs::path& dir, const std::vector<std::string>& contents,
                 std::uint64_t start = 0) {
  Core core(dir, "team");
  index_loaded_messages(core.messages, messages(contents, start));
  for (const std::string& content : contents) {
    if (!search::text::yields_tokens(content)) ++core.messages.window_tokenless_count;
  }
  core.state.index_start_idx = start;
  core.load.physical_total = start + contents.size();
  return core;
}

// One message through the write path, in its order.
void append(Core& core, WindowMessage m) {
  const std::string content = m.content;
  const std::string session = m.session_id;
  const std::string timestamp = m.timestamp;
  push_window_message(core, std::move(m));
  trim_window(core);
  const std::uint64_t id = core.state.index_start_idx + core.messages.window->size() - 1;
  remember_pair_key(core.messages, session, timestamp, id);
  if (core.indexes.window_index) {
    search::window::add_window_document(search::window::unshare(core.indexes.window_index), content,
                                        id);
  } else {
    core.indexes.window_stale = true;
  }
}

search::window::WindowIndex full_index_of(const Core& core) {
  std::vector<std::string_view> contents;
  for (const WindowMessage& m : *core.messages.window) contents.push_back(m.content);
  search::window::WindowIndex built =
      search::window::build_window_index(contents, core.state.index_start_idx);
  search::window::ensure_trigram_index(built);
  return built;
}

std::vector<search::window::DocId> doc_ids(const search::window::WindowIndex& idx) {
  std::vector<search::window::DocId> ids;
  for (const auto& entry : idx.doc_lengths) ids.push_back(entry.first);
  return ids;
}

class WindowTest : public ::testing::Test {
 public:
  CleanEnv clean_env_;
  ScopedEnv no_max_{"VELK_MAX_WINDOW_MESSAGES", std::nullopt};
  ScopedEnv no_batch_{"VELK_WINDOW_TRIM_BATCH", std::nullopt};
  ScopedEnv no_persist_flag_{"VELK_INDEX_PERSIST", std::nullopt};
  TempDir dir_;
};

// ---- Window and lookup tables ----

TEST_F(WindowTest, LoadedMessagesFillThePositionAndPrefixTables) {
  Core core(dir_.path(), "team");
  index_loaded_messages(core.messages, {message("a1", "x", 0), message("b2", "y", 1)});
  index_loaded_messages(core.messages, {message("a3", "z", 2), message("\xc3\xa9"
                                                                       "4",
                                                                       "w", 3)});
  ASSERT_EQ(core.messages.window->size(), 4u);
  EXPECT_EQ((*core.messages.window)[2].entry_hash, "a3");
  EXPECT_THAT(core.messages.entry_hash_by_prefix, ElementsAre(Pair("",
                                                                   "\xc3\xa9"
                                                                   "4"),
                                                              Pair("a", "a3"), Pair("b", "b2")));
  EXPECT_EQ(core.messages.entry_positions.find("b2"), (TwigPosition{0, 1}));
  EXPECT_EQ(core.messages.entry_positions.size(), 4u);
}

TEST_F(WindowTest, PairKeysStayWithinTheWindowBound) {
  ScopedEnv max("VELK_MAX_WINDOW_MESSAGES", "3");
  Core core(dir_.path(), "team");
  const std::string long_session = "session-" + std::string(40, 'x');
  const std::string long_key = long_session + "|2026-01-01T00:00:00.000Z";
  using Table = std::vector<std::pair<std::string, std::uint64_t>>;
  struct Step {
    std::string session;
    std::string timestamp;
    std::uint64_t value;
    Table expected;  // empty: not checked after this step
  };
  // The evicted entry's room goes to the new key: when the evicted key is the one the new key
  // sorts before, when the new value is the smallest (and so is evicted next), and with keys too
  // long to be stored inline. Replacing a key's value makes no room; among equal values the first
  // key is evicted.
  const std::vector<Step> steps = {
      {"s", "t1", 7, {}},
      {"s", "t2", 8, {}},
      {"s", "t3", 9, {}},
      {"s", "t4", 10, {{"s|t2", 8}, {"s|t3", 9}, {"s|t4", 10}}},
      {"s", "t3", 1, {{"s|t2", 8}, {"s|t3", 1}, {"s|t4", 10}}},
      {"s", "t5", 11, {{"s|t2", 8}, {"s|t4", 10}, {"s|t5", 11}}},
      {"s", "t1x", 12, {{"s|t1x", 12}, {"s|t4", 10}, {"s|t5", 11}}},
      {long_session, "2026-01-01T00:00:00.000Z", 3, {{long_key, 3}, {"s|t1x", 12}, {"s|t5", 11}}},
      {"s", "t6", 13, {{"s|t1x", 12}, {"s|t5", 11}, {"s|t6", 13}}},
      {"s", "t7", 11, {{"s|t1x", 12}, {"s|t6", 13}, {"s|t7", 11}}},
      {"s", "t6", 11, {}},
      {"s", "t8", 14, {{"s|t1x", 12}, {"s|t7", 11}, {"s|t8", 14}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.session + "|" + step.timestamp);
    remember_pair_key(core.messages, step.session, step.timestamp, step.value);
    if (step.expected.empty()) continue;
    EXPECT_EQ(Table(core.messages.pair_keys.begin(), core.messages.pair_keys.end()), step.expected);
  }
  std::set<std::pair<std::uint64_t, std::string>> expected_order;
  for (const auto& [key, value] : core.messages.pair_keys) expected_order.emplace(value, key);
  EXPECT_EQ(core.messages.pair_key_order, expected_order);
}

// Whether the window ascends by twig place is kept through loads, appends and trims, and comes
// back once the message placed out of order has been trimmed away.
TEST_F(WindowTest, TheWindowKnowsWhetherItAscendsByPlaceThroughEveryChange) {
  ScopedEnv max("VELK_MAX_WINDOW_MESSAGES", "4");
  using Place = std::pair<std::uint64_t, std::uint64_t>;
  enum class Step { kLoad, kAppend };
  struct Case {
    const char* name;
    Step step;
    std::vector<Place> places;
    bool ascends;
  };
  const Case steps[] = {
      {"a load with two messages at one place",
       Step::kLoad,
       {{0, 1}, {0, 2}, {0, 2}, {0, 3}},
       true},
      {"an append in order trims the first", Step::kAppend, {{0, 4}}, true},
      {"an append placed before the last", Step::kAppend, {{0, 0}}, false},
      {"appends in order keep the descent", Step::kAppend, {{1, 0}, {1, 1}}, false},
      {"the trim drops the pair that descended", Step::kAppend, {{1, 2}}, true},
      {"the twig id counts before the position", Step::kAppend, {{0, 9}}, false},
      {"a load that replaces the window with nothing", Step::kLoad, {}, true},
      {"a load out of order", Step::kLoad, {{0, 5}, {0, 1}}, false},
      {"appends up to the bound keep the descent", Step::kAppend, {{0, 6}, {0, 7}}, false},
      {"the trim of the first message drops the descent after it", Step::kAppend, {{0, 8}}, true},
  };
  Core core(dir_.path(), "team");
  std::uint64_t n = 0;
  const auto at = [&n](const Place& p) {
    WindowMessage m = message("h" + std::to_string(n++), "words");
    m.twig_id = p.first;
    m.twig_pos = p.second;
    return m;
  };
  for (const Case& c : steps) {
    SCOPED_TRACE(c.name);
    if (c.step == Step::kLoad) {
      core.messages.window = std::make_shared<Window>();
      std::vector<WindowMessage> loaded;
      for (const Place& p : c.places) loaded.push_back(at(p));
      index_loaded_messages(core.messages, std::move(loaded));
    } else {
      for (const Place& p : c.places) append(core, at(p));
    }
    std::vector<Place> window;
    for (const WindowMessage& m : *core.messages.window) window.emplace_back(m.twig_id, m.twig_pos);
    ASSERT_EQ(std::is_sorted(window.begin(), window.end()), c.ascends) << "the case itself";
    EXPECT_EQ(window_places_ascend(core.messages), c.ascends);
  }
}

TEST_F(WindowTest, TrimDropsTheOldestOnACopyAndAdvancesTheStart) {
  ScopedEnv max("VELK_MAX_WINDOW_MESSAGES", "3");
  Core core = loaded_core(dir_.path(), {"ok", "first words", "second words", "third", "fourth"});
  EXPECT_EQ(core.messages.window_tokenless_count, 1u);
  const WindowSnapshot reader = core.messages.window;

  trim_window(core);
  ASSERT_EQ(core.messages.window->size(), 3u);
  EXPECT_EQ(core.messages.window->front().content, "second words");
  EXPECT_EQ(core.state.index_start_idx, 2u);
  EXPECT_EQ(core.messages.window_tokenless_count, 0u) << "the dropped \"ok\" is no longer counted";
  EXPECT_TRUE(core.state_dirty) << "the new start is for \"state.json\"";
  EXPECT_FALSE(core.indexes.fsi_dirty) << "the full index did not change";
  EXPECT_EQ(reader->size(), 5u) << "a reader's snapshot never changes";

  core.state_dirty = false;
  trim_window(core);
  EXPECT_EQ(core.messages.window->size(), 3u);
  EXPECT_FALSE(core.state_dirty) << "a window within the bound is left alone";
}

TEST_F(WindowTest, TrimBatchSettingByTable) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 64}, {"0", 64},   {"abc", 64}, {"", 64},
      {"-3", 64},         {"+10", 10}, {"10", 10},  {"99999999999999999999", 64},
  };
  for (const auto& [raw, batch] : cases) {
    SCOPED_TRACE(raw.value_or("<unset>"));
    ScopedEnv env("VELK_WINDOW_TRIM_BATCH", raw);
    EXPECT_EQ(window_trim_batch(), batch);
  }
}

TEST_F(WindowTest, TrimPurgesTheDocumentsThatLeftTheWindowInOneBatch) {
  ScopedEnv max("VELK_MAX_WINDOW_MESSAGES", "4");
  ScopedEnv batch("VELK_WINDOW_TRIM_BATCH", "3");
  Core core =
      loaded_core(dir_.path(), {"shared word0", "shared word1", "shared word2", "shared word3"});
  ensure_window_index(core);
  const search::window::WindowIndexSnapshot before = core.indexes.window_index;

  append(core, message("h4", "shared word4", 4));
  append(core, message("h5", "shared word5", 5));
  EXPECT_THAT(doc_ids(*core.indexes.window_index), ElementsAre(0, 1, 2, 3, 4, 5))
      << "two surplus documents stay below the batch";
  ASSERT_NE(search::window::find_postings(*core.indexes.window_index, "word0"), nullptr);

  append(core, message("h6", "shared word6", 6));
  EXPECT_EQ(core.state.index_start_idx, 3u);
  EXPECT_THAT(doc_ids(*core.indexes.window_index), ElementsAre(3, 4, 5, 6));
  for (const char* gone : {"word0", "word1", "word2"}) {
    EXPECT_EQ(search::window::find_postings(*core.indexes.window_index, gone), nullptr) << gone;
  }
  EXPECT_THAT(*search::window::find_postings(*core.indexes.window_index, "shared"),
              ElementsAre(3, 4, 5, 6));
  EXPECT_EQ(core.indexes.window_index->total_docs, 4u);
  EXPECT_TRUE(window_index_usable(core));
  EXPECT_THAT(doc_ids(*before), ElementsAre(0, 1, 2, 3)) << "the old index is not changed";
}

TEST_F(WindowTest, TokenlessMessagesNeverKeepTheIndexFromBeingPurged) {
  ScopedEnv max("VELK_MAX_WINDOW_MESSAGES", "3");
  ScopedEnv batch("VELK_WINDOW_TRIM_BATCH", "2");
  Core core = loaded_core(dir_.path(), {"alpha", "beta", "gamma"});
  ensure_window_index(core);
  // "ok" gets no document, so the document count lags the window: the purge must still come.
  append(core, message("h3", "ok", 3));
  append(core, message("h4", "ok", 4));
  EXPECT_THAT(doc_ids(*core.indexes.window_index), ElementsAre(2));
  EXPECT_EQ(search::window::find_postings(*core.indexes.window_index, "alpha"), nullptr);
  EXPECT_TRUE(window_index_usable(core));
}

// ---- Window index ----

TEST_F(WindowTest, BasisVerdictByTable) {
  struct Case {
    std::uint64_t start, physical, n, basis_start;
    std::int64_t basis_last;
    BasisVerdict verdict;
  };
  const Case cases[] = {
      {10, 15, 5, 10, 14, BasisVerdict::kIncremental},  // nothing to add
      {10, 15, 5, 8, 12, BasisVerdict::kIncremental},   // older start, newer messages to add
      {10, 16, 5, 10, 14, BasisVerdict::kRace},         // one message appended since the load
      {0, 3, 5, 0, 2, BasisVerdict::kIncremental},      // physical - n negative counts as 0
      {1, 3, 5, 0, 2, BasisVerdict::kRace},
      {10, 15, 5, 11, 14, BasisVerdict::kStale},  // file written for a later window
      {10, 15, 5, 10, -1, BasisVerdict::kStale},  // the file indexed nothing
      {10, 15, 5, 10, 15, BasisVerdict::kStale},  // indexed beyond the window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " " << c.physical << " " << c.n << " "
                                      << c.basis_start << " " << c.basis_last);
    EXPECT_EQ(judge_window_basis(c.start, c.physical, c.n, c.basis_start, c.basis_last), c.verdict);
  }
}

TEST_F(WindowTest, FullRebuildGivesEveryMessageADocumentAndTokenlessAppendsKeepItUsable) {
  Core core = loaded_core(dir_.path(), {"alpha one", "ok", "beta two", "gamma three", "", "delta",
                                        "epsilon", "zeta", "eta theta", "iota"});
  core.messages.window_tokenless_count = 5;  // wrong on purpose: the rebuild counts again
  EXPECT_FALSE(window_index_usable(core));
  ensure_window_index(core);
  ASSERT_TRUE(core.indexes.window_index);
  EXPECT_EQ(core.indexes.window_index->total_docs, 10u);
  EXPECT_EQ(core.indexes.window_index->doc_lengths.size(), 10u);
  EXPECT_EQ(core.indexes.window_index->doc_lengths.at(1), 0u);
  EXPECT_EQ(core.indexes.window_index->doc_lengths.at(4), 0u);
  EXPECT_EQ(core.messages.window_tokenless_count, 2u);
  EXPECT_FALSE(search::window::trigram_index(*core.indexes.window_index).empty());
  EXPECT_TRUE(window_index_usable(core));

  const search::window::WindowIndex* built = core.indexes.window_index.get();
  append(core, message("h10", "ok", 10));
  EXPECT_TRUE(window_index_usable(core)) << "one \"ok\" must not force a rebuild on every read";
  append(core, message("h11", "kappa lambda", 11));
  EXPECT_TRUE(window_index_usable(core));
  ensure_window_index(core);
  EXPECT_EQ(core.indexes.window_index.get(), built) << "a usable index is kept";
  EXPECT_EQ(core.indexes.window_index->total_docs, 11u);

  core.indexes.window_stale = true;
  ensure_window_index(core);
  EXPECT_FALSE(core.indexes.window_stale);
  EXPECT_EQ(core.indexes.window_index->total_docs, 12u);
  EXPECT_EQ(*core.indexes.window_index, full_index_of(core));
}

TEST_F(WindowTest, DerivedTextsFollowTheWindow) {
  ScopedEnv max("VELK_MAX_WINDOW_MESSAGES", "3");
  Core core = loaded_core(dir_.path(), {"Alpha One", "Beta [ctx]", "Gamma"});
  EXPECT_EQ(window_derived_texts(core), nullptr) << "none built since the load";
  ensure_window_index(core);
  DerivedTextsSnapshot derived = window_derived_texts(core);
  ASSERT_NE(derived, nullptr);
  ASSERT_EQ(derived->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*derived)[i], search::window::derive_text((*core.messages.window)[i].content));
  }

  append(core, message("h3", "Delta Epsilon", 3));
  DerivedTextsSnapshot after = window_derived_texts(core);
  ASSERT_NE(after, nullptr);
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ(after->front(), search::window::derive_text("Beta [ctx]"));
  EXPECT_EQ(after->back(), search::window::derive_text("Delta Epsilon"));
  EXPECT_EQ(derived->size(), 3u);
  EXPECT_EQ(derived->front(), search::window::derive_text("Alpha One")) << "snapshot unchanged";

  // A window changed around the derived texts leaves them out of step until the next refresh.
  index_loaded_messages(core.messages, messages({"Zeta"}, 4));
  EXPECT_EQ(window_derived_texts(core), nullptr);
  refresh_window_derived_texts(core);
  ASSERT_NE(window_derived_texts(core), nullptr);
  EXPECT_EQ(window_derived_texts(core)->back(), search::window::derive_text("Zeta"));
}

TEST(WindowPersistTest, DueByTable) {
  struct Case {
    std::uint64_t now, last, interval;
    bool due;
  };
  const Case cases[] = {
      {100, 0, 0, true},
      {100, 100, 0, true},
      {29'999, 0, 30'000, false},
      {30'000, 0, 30'000, true},
      {50, 100, 30'000, false},  // the clock went back
      {90'000, 60'001, 30'000, false},
      {90'001, 60'001, 30'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.now << " " << c.last << " " << c.interval);
    EXPECT_EQ(window_persist_due(c.now, c.last, c.interval), c.due);
  }
}

class WindowFileTest : public WindowTest {
 public:
  void run(asio::awaitable<void> body) { rt::testing::run(std::move(body), 1, 2); }

  stdfs::path index_file() const { return core_paths(dir_.path(), "team").root / "index.json"; }
};

TEST_F(WindowFileTest, PersistIsThrottledPerCore) {
  ScopedEnv interval("VELK_WINDOW_PERSIST_INTERVAL_MS", "30000");
  run([](WindowFileTest* t) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Core core = loaded_core(t->dir_.path(), {"alpha", "beta"});
    stdfs::create_directories(core.paths.root);
    EXPECT_FALSE(schedule_window_persist(core, 1'000'000, executor)) << "no index yet";
    core.indexes.window_index = std::make_shared<search::window::WindowIndex>(full_index_of(core));

    EXPECT_TRUE(schedule_window_persist(core, 1'000'000, executor));
    EXPECT_EQ(core.indexes.last_window_persist_ms, 1'000'000u);
    EXPECT_FALSE(schedule_window_persist(core, 1'029'999, executor));
    EXPECT_EQ(core.indexes.last_window_persist_ms, 1'000'000u)
        << "a refused call is dropped, not kept";
    EXPECT_TRUE(schedule_window_persist(core, 1'030'000, executor));
    const stdfs::path path = t->index_file();
    const stdfs::path* file = &path;
    co_await rt::testing::wait_until([file] { return stdfs::exists(*file); });

    core.indexes.window_index = std::make_shared<search::window::WindowIndex>();
    EXPECT_FALSE(schedule_window_persist(core, 2'000'000, executor)) << "an index without terms";
  }(this));
}

TEST_F(WindowFileTest, IntervalZeroWritesOnEveryCall) {
  ScopedEnv interval("VELK_WINDOW_PERSIST_INTERVAL_MS", "0");
  run([](WindowFileTest* t) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Core core = loaded_core(t->dir_.path(), {"alpha", "beta"});
    stdfs::create_directories(core.paths.root);
    core.indexes.window_index = std::make_shared<search::window::WindowIndex>(full_index_of(core));
    EXPECT_TRUE(schedule_window_persist(core, 1'000'000, executor));
    EXPECT_TRUE(schedule_window_persist(core, 1'000'000, executor));
    const stdfs::path path = t->index_file();
    const stdfs::path* file = &path;
    co_await rt::testing::wait_until([file] { return stdfs::exists(*file); });
  }(this));
}

TEST_F(WindowFileTest, RebuildPersistAndIncrementalReloadAgree) {
  ScopedEnv interval("VELK_WINDOW_PERSIST_INTERVAL_MS", "0");
  const std::vector<std::string> contents = {"alpha beta",  "ok",          "beta gamma",
                                             "gamma delta", "delta alpha", "epsilon"};
  run([](WindowFileTest* t, std::vector<std::string> contents) -> asio::awaitable<void> {
    log::Capture capture;
    Core first = loaded_core(t->dir_.path(), contents, 40);
    stdfs::create_directories(first.paths.root);
    ensure_window_index(first);  // full rebuild: schedules the write
    const stdfs::path path = t->index_file();
    const stdfs::path* file = &path;
    co_await rt::testing::wait_until([file] { return stdfs::exists(*file); });

    std::optional<search::window::PersistedIndex> loaded =
        co_await search::window::load_search_index_task(first.paths.root);
    VELK_CO_ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->index_start_idx, 40u);
    EXPECT_EQ(loaded->last_indexed_doc_id, 45);
    EXPECT_EQ(loaded->doc_lengths, first.indexes.window_index->doc_lengths);
    EXPECT_EQ(loaded->inverted, first.indexes.window_index->inverted);

    // The reloaded core, with the file read ahead: no term is tokenized again.
    Core same = loaded_core(t->dir_.path(), contents, 40);
    same.indexes.window_index_basis = *loaded;
    ensure_window_index(same);
    VELK_CO_ASSERT_TRUE(same.indexes.window_index != nullptr);
    EXPECT_FALSE(same.indexes.window_index_basis.has_value());
    EXPECT_EQ(same.indexes.window_index->inverted, first.indexes.window_index->inverted);
    EXPECT_EQ(same.indexes.window_index->doc_lengths, first.indexes.window_index->doc_lengths);
    EXPECT_EQ(same.indexes.window_index->total_docs, 6u);
    EXPECT_EQ(same.indexes.last_window_persist_ms, 0u) << "an incremental rebuild writes nothing";
    EXPECT_TRUE(window_index_usable(same));

    // A core that loaded two more messages than the file knows extends it by those.
    std::vector<std::string> longer = contents;
    longer.push_back("zeta alpha");
    longer.push_back("ok");
    Core extended = loaded_core(t->dir_.path(), longer, 40);
    extended.indexes.window_index_basis = *loaded;
    ensure_window_index(extended);
    VELK_CO_ASSERT_TRUE(extended.indexes.window_index != nullptr);
    EXPECT_THAT(*search::window::find_postings(*extended.indexes.window_index, "zeta"),
                ElementsAre(46));
    EXPECT_TRUE(window_index_usable(extended));
    for (const log::CapturedLine& line : capture.lines()) {
      EXPECT_EQ(line.text.find("basis"), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find("stale"), std::string::npos) << line.text;
    }

    // One message appended before the first query: the basis is rejected and rebuilt in full.
    Core raced = loaded_core(t->dir_.path(), contents, 40);
    raced.load.physical_total = 47;
    raced.indexes.window_index_basis = *loaded;
    ensure_window_index(raced);
    EXPECT_TRUE(capture.contains(
        "[tenant] R355-GA4 basis race for team: start_idx(40) != physical_total(47)-lookup_len(6) "
        "— cached index rejected, scratch rebuild (twig truth wins)"));
    EXPECT_EQ(*raced.indexes.window_index, full_index_of(raced));

    search::window::PersistedIndex empty_file = *loaded;
    empty_file.last_indexed_doc_id = -1;
    Core stale = loaded_core(t->dir_.path(), contents, 40);
    stale.indexes.window_index_basis = std::move(empty_file);
    ensure_window_index(stale);
    EXPECT_TRUE(capture.contains(
        "[tenant] window index.json stale for team (lastIdx=-1 lookupLen=6 persistStart=40 "
        "curStart=40) — rebuild"));
    EXPECT_EQ(*stale.indexes.window_index, full_index_of(stale));
  }(this, contents));
}

TEST_F(WindowFileTest, IndexPersistOffIgnoresTheBasis) {
  ScopedEnv off("VELK_INDEX_PERSIST", "0");
  Core core = loaded_core(dir_.path(), {"alpha", "beta"});
  search::window::PersistedIndex basis;
  basis.last_indexed_doc_id = 1;
  basis.inverted["unrelated"] = {0};
  basis.doc_lengths = {{0, 1}, {1, 1}};
  basis.total_docs = 2;
  core.indexes.window_index_basis = std::move(basis);
  ensure_window_index(core);  // outside a runtime: the full rebuild starts no write
  EXPECT_EQ(*core.indexes.window_index, full_index_of(core));
  EXPECT_EQ(core.indexes.last_window_persist_ms, 0u);
  EXPECT_FALSE(stdfs::exists(index_file()));
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::tenant
