// End-to-end tests of the reads over a core's search indexes (GET /search, /recall, /full/recall,
// /fuzzy, /suggest) and of POST /rebuild-index, on the real velk-core binary over six messages
// whose ranking is worked out by hand.

#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "crypto/sha256.hpp"
#include "support/core_client.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// The server gets this value as VELK_INTERNAL_TOKEN. Every caller sends it as the internal token,
// and owner_headers() sends it a second time as the admin token.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Text that is not JSON becomes null, which contents() and strings() read as an empty list.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

void write_bytes(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A store that enforces agent keys, with one read key "agent-secret" valid for session s2 only.
std::string scoped_agent_file() {
  // The key may also write, so when POST /rebuild-index is refused below, the cause is the session
  // limit and not a missing permission.
  return R"({"enforcement_active": true, "bindings": [{"key_id": "ak-0000000000000001", )"
         R"("agent_id": "bot", "key_hash": ")" +
         crypto::sha256_hex("agent-secret") +
         R"(", "name": "bot", "permissions": ["read", "write"], "allowed_sessions": ["s2"], )"
         R"("status": "active", "created_at": "2026-01-01T00:00:00+00:00"}]})";
}

struct Sample {
  const char* session;
  const char* type;
  const char* content;
};

// Written in this order, a day apart from 2024-01-01T10:00:00+00:00: doc ids 0 to 5.
constexpr Sample kSamples[] = {
    {"s1", "user", "Der Hund bellt laut"},     {"s1", "assistant", "Der Hund schläft"},
    {"s1", "thinking", "Katze und Hund"},      {"s1", "User", "Mein Hund bellt laut"},
    {"s1", "user", "Die Hunde und die Katze"}, {"s2", "user", "Hund im Garten"},
};

std::string sample_time(std::size_t i) {
  // The day has one digit after a fixed "0", so the index may go up to 8. Index 5 gives
  // 2024-01-06T10:00:00+00:00, the newest sample.
  return "2024-01-0" + std::to_string(1 + i) + "T10:00:00+00:00";
}

// The contents of a hit list, in order.
std::vector<std::string> contents(const json::Value& hits) {
  // Anything that is not a list gives an empty result, and a hit without content shows up as "?",
  // so a malformed answer appears as a readable difference instead of ending the test.
  std::vector<std::string> out;
  if (!hits.is_array()) return out;
  for (const json::Value& hit : hits) out.push_back(hit.value("content", std::string("?")));
  return out;
}

std::vector<std::string> strings(const json::Value& list) {
  std::vector<std::string> out;
  // A missing key also ends up here: reading it from a non-const JSON object yields null, which
  // counts as no strings.
  if (!list.is_array()) return out;
  for (const json::Value& item : list) out.push_back(item.get<std::string>());
  return out;
}

// Both cores are filled over HTTP and not by writing files, so the tests search what the server
// itself stored and indexed. Tests that change data do no harm to others, as each one gets a new
// directory and server.
class SearchE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const stdfs::path data_ = dir_.path() / "data";

  void SetUp() override {
    // Only the "scoped" core gets an agents file, and it is in place before the server starts. The
    // default core has none and answers callers that bring no key.
    write_bytes(data_ / "tenants" / "scoped" / "agents.json", scoped_agent_file());
    server_.emplace(
        ServerOptions{.env = {{"VELK_BASE_DIR", data_.string()}, {"VELK_INTERNAL_TOKEN", kToken}}});
    ASSERT_TRUE(server_->wait_until_serving()) << server_->stderr_text();
    // The same messages go into both cores, so the scores worked out for the default core also
    // hold for the scoped one.
    for (const char* core : {"default", "scoped"}) {
      const Client owner(*server_, owner_headers(core));
      for (const char* session : {"s1", "s2"}) {
        const HttpResponse started =
            owner.post("/session/start", std::string(R"({"sessionId":")") + session + "\"}");
        ASSERT_EQ(started.status, 200) << started.body;
      }
      for (std::size_t i = 0; i < std::size(kSamples); ++i) {
        // The body is built as a JSON value and then dumped, so quotes or umlauts in the content
        // need no care here.
        json::Value body = json::Value::object();
        body["sessionId"] = kSamples[i].session;
        body["type"] = kSamples[i].type;
        body["content"] = kSamples[i].content;
        body["timestamp"] = sample_time(i);
        // The messages are sent one after another, each answer awaited. This fixes the doc ids,
        // which decide the order of equal fuzzy scores.
        const HttpResponse written = owner.post("/message", json::dump(body));
        ASSERT_EQ(written.status, 200) << written.body;
      }
    }
  }

  // Without an admin token this is the anonymous caller; `more` adds what makes it someone else,
  // such as an admin token or a bearer key.
  static HeaderList caller(const std::string& core, HeaderList more = {}) {
    more.emplace_back("x-velk-internal-token", kToken);
    more.emplace_back("x-tenant-id", core);
    return more;
  }
  static HeaderList owner_headers(const std::string& core) {
    return caller(core, {{"x-admin-token", kToken}});
  }

  // GET `target` on the default core as an anonymous caller.
  json::Value get(const std::string& target, int want_status = 200) {
    const HttpResponse answer = Client(*server_, caller("default")).call("GET", target);
    // Records a failure without stopping, since a function that returns a value cannot use a fatal
    // assertion. The body is parsed whatever the status.
    EXPECT_EQ(answer.status, want_status) << target << ": " << answer.body;
    return parse(answer.body);
  }

  // Optional so that SetUp() can start it late and a test can replace it with a server in another
  // configuration. It is declared after dir_, so it is destroyed before the directory is.
  std::optional<ServerProcess> server_;
};

// These repeat the contents of kSamples and must match them exactly, as the expected lists are
// compared as text.
const std::string kBellt = "Der Hund bellt laut";
const std::string kSchlaeft = "Der Hund schläft";
const std::string kKatzeHund = "Katze und Hund";
const std::string kMein = "Mein Hund bellt laut";
const std::string kHunde = "Die Hunde und die Katze";
const std::string kGarten = "Hund im Garten";

// Scores: role weight ("user" 3, "assistant" 2, "thinking" 1, "User" 0) + 100 for the whole query
// in the text + min(ln(1 + characters), 5): hund gives 105.9957 (bellt), 105.7081 (Garten),
// 104.8332 (schläft), 103.7081 (Katze und Hund), 103.0445 (Mein); "Die Hunde" has no "hund" term.
TEST_F(SearchE2eTest, SearchRanksByRoleQueryAndLengthAndCountsBeforeTheLimit) {
  struct Case {
    std::string target;
    std::vector<std::string> want;
    std::uint64_t total;
    std::string session;
  };
  // A limit of 0 returns nothing and -1 returns everything, but the total is 5 both times because
  // it is counted before the cut. With two words only documents holding both count: "Der Hund
  // bellt laut" and "Mein Hund bellt laut". For "katze" the longer user message wins with 106.1781
  // against 103.7081.
  const Case cases[] = {
      {"/search?q=hund", {kBellt, kGarten, kSchlaeft, kKatzeHund, kMein}, 5, ""},
      {"/search?query=hund&limit=2", {kBellt, kGarten}, 5, ""},
      {"/search?q=hund&sessionId=s1", {kBellt, kSchlaeft, kKatzeHund, kMein}, 4, "s1"},
      {"/search?q=hund&limit=0", {}, 5, ""},
      {"/search?q=hund&limit=-1", {kBellt, kGarten, kSchlaeft, kKatzeHund, kMein}, 5, ""},
      {"/search?q=Hund%20bellt", {kBellt, kMein}, 2, ""},
      {"/search?q=katze", {kHunde, kKatzeHund}, 2, ""},
      {"/search?q=nirgends", {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    json::Value body = get(c.target);
    EXPECT_EQ(contents(body["results"]), c.want);
    EXPECT_EQ(body["returned"], c.want.size());
    EXPECT_EQ(body["totalMatches"], c.total);
    EXPECT_EQ(body["sessionId"], c.session);
    // The time varies from run to run, so the test asks only for a string other than "0", the
    // value that the answers without a real search carry.
    EXPECT_TRUE(body["searchTime"].is_string());
    EXPECT_NE(body["searchTime"], "0");
  }
  // Checks the complete set of fields and their order in one hit. The entry hash is taken from the
  // answer itself, so its presence is checked here but not its value.
  json::Value first = get("/search?q=hund&limit=1");
  EXPECT_EQ(json::dump(first["results"]),
            R"([{"content":"Der Hund bellt laut","entryHash":")" +
                first["results"][0]["entryHash"].get<std::string>() +
                R"(","sessionId":"s1","timestamp":"2024-01-01T10:00:00+00:00","twigId":0,)"
                R"("twigPos":0,"type":"user"}])");

  // Both words are stop words, so no term is left to look up. The answer keeps its usual fields,
  // with the fixed time "0".
  json::Value stop_words = get("/search?q=der%20die");
  EXPECT_EQ(json::dump(stop_words),
            R"({"query":"der die","results":[],"returned":0,"searchTime":"0","sessionId":"",)"
            R"("totalMatches":0})");
  // An empty `q` still wins over `query`: the search does not fall back to "hund", and it answers
  // in a shorter form without query or session.
  EXPECT_EQ(json::dump(get("/search?q=&query=hund")), R"({"results":[],"time":"0","total":0})");
}

// Recall scores have no query bonus: bellt 5.9957, Garten 5.7081, schläft 4.8332, Katze und Hund
// 3.7081, Mein 3.0445, Die Hunde 6.1781.
TEST_F(SearchE2eTest, RecallFallsFromAllTermsToSynonymsToSimilarTerms) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> want;
    std::uint64_t total;
  };
  // No document holds both "katze" and "garten", so either is enough: 6.1781, 5.7081 and 3.7081
  // give the order. "hundd" is no term at all, and its similar terms bring in "Die Hunde", which
  // then leads. The value "True" with a capital letter does not switch to the full index.
  const Case cases[] = {
      {"all terms: five documents",
       "/recall?q=hund",
       {kBellt, kGarten, kSchlaeft, kKatzeHund, kMein},
       5},
      {"any term: three documents", "/recall?q=katze%20garten", {kHunde, kGarten, kKatzeHund}, 3},
      {"similar terms: hundd is close to hund and hunde",
       "/recall?q=hundd",
       {kHunde, kBellt, kGarten, kSchlaeft, kKatzeHund, kMein},
       6},
      {"full without true is the window",
       "/full/recall?q=hund&full=True",
       {kBellt, kGarten, kSchlaeft, kKatzeHund, kMein},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value body = get(c.target);
    EXPECT_EQ(contents(body["messages"]), c.want);
    EXPECT_EQ(body["count"], c.want.size());
    EXPECT_EQ(body["totalMatches"], c.total);
  }
  // Filters that were not given come back as null, unlike in /search, where a missing session is
  // an empty string. The total stays 5 although one message is returned.
  json::Value one = get("/recall?q=hund&limit=1");
  EXPECT_EQ(json::dump(one),
            R"({"count":1,"messages":[{"content":"Der Hund bellt laut","entryHash":")" +
                one["messages"][0]["entryHash"].get<std::string>() +
                R"(","from":null,"from_id":null,"model":null,"piAnchor":null,"sessionId":"s1",)"
                R"("timestamp":"2024-01-01T10:00:00+00:00","twigId":0,"twigPos":0,"type":"user"}],)"
                R"("query":"hund","sessionId":null,"totalMatches":5,"type":null})");
}

TEST_F(SearchE2eTest, RecallFiltersByTypeSessionTimeAndLimit) {
  struct Case {
    std::string target;
    std::vector<std::string> want;
    std::uint64_t total;
  };
  // Types are compared with their case, so "user" leaves out the "User" message; blanks after a
  // comma are ignored. 1704276000000 is 2024-01-03T10:00:00Z in milliseconds, the exact time of
  // "Katze und Hund", so `from` includes its bound. 11:00 at +01:00 is the same instant, and `to`
  // includes its bound too, which keeps "Mein Hund". A `from` or `limit` that cannot be read is
  // ignored and filters nothing here.
  const Case cases[] = {
      {"/recall?q=hund&type=user", {kBellt, kGarten}, 2},
      {"/recall?q=hund&type=user,%20thinking", {kBellt, kGarten, kKatzeHund}, 3},
      {"/recall?q=hund&type=User", {kMein}, 1},
      {"/recall?q=hund&type=all", {kBellt, kGarten, kSchlaeft, kKatzeHund, kMein}, 5},
      {"/recall?q=hund&type=full", {kBellt, kGarten, kSchlaeft, kKatzeHund, kMein}, 5},
      {"/recall?q=hund&sessionId=s2", {kGarten}, 1},
      {"/recall?q=hund&from=1704276000000", {kGarten, kKatzeHund, kMein}, 3},
      {"/recall?q=hund&from=2024-01-03T10:00:00%2B00:00", {kGarten, kKatzeHund, kMein}, 3},
      {"/recall?q=hund&from=2024-01-03T11:00:00%2B01:00&to=2024-01-04T10:00:00Z",
       {kKatzeHund, kMein},
       2},
      {"/recall?q=hund&from=soon", {kBellt, kGarten, kSchlaeft, kKatzeHund, kMein}, 5},
      {"/recall?q=hund&limit=0", {}, 5},
      {"/recall?q=hund&limit=abc", {kBellt, kGarten, kSchlaeft, kKatzeHund, kMein}, 5},
      {"/recall?q=hund&limit=2", {kBellt, kGarten}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    json::Value body = get(c.target);
    EXPECT_EQ(contents(body["messages"]), c.want);
    EXPECT_EQ(body["count"], c.want.size());
    EXPECT_EQ(body["totalMatches"], c.total);
  }
  // The answer repeats the filters as they were sent: "all" stays "all" although it filters
  // nothing. The limit of 0 only keeps the answer short.
  json::Value echoed = get("/recall?q=hund&type=all&sessionId=s1&limit=0");
  EXPECT_EQ(echoed["type"], "all");
  EXPECT_EQ(echoed["sessionId"], "s1");
}

TEST_F(SearchE2eTest, RecallWithoutAQueryListsTheNewestOfTheFilteredTypes) {
  struct Case {
    std::string target;
    std::vector<std::string> want;
  };
  // Without a query the time decides and not the score, so the order is the reverse of writing. In
  // the last case an empty `q` again wins over `query`: a search for "hund" would have put "Der
  // Hund bellt laut" first with 5.9957, but the newest message is "Hund im Garten".
  const Case cases[] = {
      {"/recall", {kGarten, kHunde, kMein, kKatzeHund, kSchlaeft, kBellt}},
      {"/recall?limit=2", {kGarten, kHunde}},
      {"/recall?type=user", {kGarten, kHunde, kBellt}},
      {"/recall?q=&query=hund&limit=1", {kGarten}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(contents(get(c.target)["messages"]), c.want);
  }
}

// hundd against hund: 0.6 * 2/3 (trigrams) + 0.4 * 1/2 (one edit of at most two) = 0.6; against
// hunde: 0.6 * 2/4 + 0.4 * 2/3 = 0.5667; both below the default threshold for five characters,
// 0.8 - 0.1 = 0.7000000000000001. Each document scores its term's match, ties by doc id.
TEST_F(SearchE2eTest, FuzzyLookupFollowsItsThreshold) {
  struct Case {
    std::string target;
    std::vector<std::string> want;
    std::vector<std::string> terms;
    std::string threshold;  // as written in the answer
  };
  // A threshold of 0.5 lets both terms in, and 0.58 lies between their scores of 0.6 and 0.5667,
  // so "hunde" drops out. A limit or a session cuts the documents but not the reported terms. Text
  // that is no number gives the default, while nan and inf are accepted and match nothing. Even
  // -inf brings no term beyond hund and hunde, so the threshold is applied to candidates, not to
  // the whole vocabulary.
  const Case cases[] = {
      {"/fuzzy?q=hundd", {}, {}, "0.7000000000000001"},
      {"/fuzzy?q=hundd&threshold=0.5",
       {kBellt, kSchlaeft, kKatzeHund, kMein, kGarten, kHunde},
       {"hund", "hunde"},
       "0.5"},
      {"/fuzzy?q=hundd&threshold=0.58",
       {kBellt, kSchlaeft, kKatzeHund, kMein, kGarten},
       {"hund"},
       "0.58"},
      {"/fuzzy?q=hundd&threshold=0.5&limit=1", {kBellt}, {"hund", "hunde"}, "0.5"},
      {"/fuzzy?q=hundd&threshold=0.5&sessionId=s2", {kGarten}, {"hund", "hunde"}, "0.5"},
      {"/fuzzy?q=hundd&threshold=0.7000000000000001", {}, {}, "0.7000000000000001"},
      {"/fuzzy?q=hundd&threshold=abc", {}, {}, "0.7000000000000001"},
      {"/fuzzy?q=hundd&threshold=nan", {}, {}, "null"},
      {"/fuzzy?q=hundd&threshold=inf", {}, {}, "null"},
      {"/fuzzy?q=hundd&threshold=-inf",
       {kBellt, kSchlaeft, kKatzeHund, kMein, kGarten, kHunde},
       {"hund", "hunde"},
       "null"},
      {"/fuzzy?q=gartn&threshold=0.5", {kGarten}, {"garten"}, "0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    json::Value body = get(c.target);
    EXPECT_EQ(contents(body["results"]), c.want);
    EXPECT_EQ(body["returned"], c.want.size());
    // Compared as JSON text, because 0.8 - 0.1 in binary floating point is not exactly 0.7 and
    // because JSON has no nan or infinity and writes them as null.
    EXPECT_EQ(json::dump(body["threshold"]), c.threshold);
    // Cuts the query word out of the target: "/fuzzy?q=" has 9 characters, and the word runs to
    // the first '&' or to the end. In "/fuzzy?q=hundd&threshold=0.5" the '&' is at 14, so 5
    // characters are taken.
    const std::string token = c.target.substr(
        9, c.target.find('&') == std::string::npos ? std::string::npos : c.target.find('&') - 9);
    EXPECT_EQ(strings(body["fuzzyMatches"][token]), c.terms);
  }
  // Without a query the requested 0.9 is not reported back; the answer has a fixed threshold of
  // 0.4 and the fields of an empty search.
  EXPECT_EQ(json::dump(get("/fuzzy?q=&threshold=0.9")),
            R"({"fuzzyMatches":{},"results":[],"threshold":0.4,"time":"0","total":0})");
}

TEST_F(SearchE2eTest, SuggestCompletesAPrefixFromTheWholeVocabulary) {
  struct Case {
    std::string target;
    std::vector<std::string> want;
  };
  // One letter is too short to complete. Upper case is folded first, also outside ASCII: %C3%84 is
  // "Ä" in UTF-8 and finds "schläft". `q` is used only when there is no `prefix`, so "hu" with
  // q=ga still gives the words in "hu".
  const Case cases[] = {
      {"/suggest?prefix=h", {}},
      {"/suggest?prefix=hu", {"hund", "hunde"}},
      {"/suggest?prefix=HU", {"hund", "hunde"}},
      {"/suggest?prefix=hu&limit=1", {"hund"}},
      {"/suggest?prefix=hu&limit=0", {}},
      {"/suggest?prefix=hu&q=ga", {"hund", "hunde"}},
      {"/suggest?q=ga", {"garten"}},
      {"/suggest?prefix=SCHL%C3%84", {"schläft"}},
      {"/suggest?prefix=zz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(strings(get(c.target)), c.want);
  }
  // The answer is a bare array, not an object, and a word equal to the prefix is among its own
  // completions.
  EXPECT_EQ(json::dump(get("/suggest?prefix=hund")), R"(["hund","hunde"])");
}

TEST_F(SearchE2eTest, AScopedKeySeesOnlyItsSessionsInResultsTotalsAndTheLimit) {
  const Client agent(*server_, caller("scoped", {{"authorization", "Bearer agent-secret"}}));
  // Every s1 hit outranks the key's own s2 message.
  const HttpResponse search = agent.call("GET", "/search?q=hund&limit=1");
  ASSERT_EQ(search.status, 200) << search.body;
  // "Der Hund bellt laut" has 105.9957 and "Hund im Garten" 105.7081. If the limit of 1 were
  // applied before the session filter, the foreign message would use up the single place and the
  // key would get nothing.
  EXPECT_EQ(contents(parse(search.body)["results"]), std::vector<std::string>{kGarten});
  EXPECT_EQ(parse(search.body)["totalMatches"], 1);
  EXPECT_EQ(parse(search.body)["sessionId"], "");

  // Asking for a foreign session is neither an error nor a way to its messages: the request is
  // treated as if no session had been named, and the key's own sessions are searched.
  const HttpResponse named = agent.call("GET", "/search?q=hund&sessionId=s1");
  EXPECT_EQ(contents(parse(named.body)["results"]), std::vector<std::string>{kGarten});
  EXPECT_EQ(parse(named.body)["sessionId"], "") << "a session outside the key's list is none";

  const HttpResponse recall = agent.call("GET", "/recall?q=hund&limit=1");
  ASSERT_EQ(recall.status, 200) << recall.body;
  EXPECT_EQ(contents(parse(recall.body)["messages"]), std::vector<std::string>{kGarten});
  EXPECT_EQ(parse(recall.body)["totalMatches"], 1);

  // The listing without a query takes another way than the search, so it needs its own check that
  // the filter applies.
  const HttpResponse listing = agent.call("GET", "/recall");
  EXPECT_EQ(contents(parse(listing.body)["messages"]), std::vector<std::string>{kGarten});

  // All documents with "hund" score the same here and are ordered by doc id, so four s1 messages
  // stand before doc 5. The limit of 1 must again come after the filter.
  const HttpResponse fuzzy = agent.call("GET", "/fuzzy?q=hundd&threshold=0.5&limit=1");
  ASSERT_EQ(fuzzy.status, 200) << fuzzy.body;
  EXPECT_EQ(contents(parse(fuzzy.body)["results"]), std::vector<std::string>{kGarten});
  EXPECT_EQ(parse(fuzzy.body)["totalMatches"], 1);

  const std::string corewide =
      R"({"agentId":"bot","error":"PERMISSION_DENIED","hint":"this operation has no )"
      R"(session-partial view; session-scoped keys cannot access it",)"
      R"("reason":"session_scoped_key_corewide"})";
  // None of these can be answered for one session alone: suggestions come from the shared
  // vocabulary, and the statistics and the index cover the whole core. They are refused even
  // though the key may read and write.
  for (const auto& [method, target] :
       {std::pair{"GET", "/suggest?prefix=hu"}, std::pair{"GET", "/stats"},
        std::pair{"POST", "/rebuild-index"}}) {
    SCOPED_TRACE(target);
    const HttpResponse refused = agent.call(method, target);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, corewide);
  }
}

// The full index has the same terms as the window here, so the scores are those of the window
// recall; what differs is the cascade: every term in five documents, else the synonyms (the terms
// themselves among them), else up to five vocabulary terms per term at an edit similarity of 0.4.
TEST_F(SearchE2eTest, FullRecallFallsFromAllTermsToSynonymsToSimilarTerms) {
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> want;
    std::uint64_t total;
  };
  // The recall order of the five documents that hold "hund". "Die Hunde und die Katze" is missing
  // on purpose: with 6.1781 it would come first if similar terms were consulted.
  const std::vector<std::string> hund_docs = {kBellt, kGarten, kSchlaeft, kKatzeHund, kMein};
  // Five matches are enough to stop, so "hund" stays with its own documents. "hund bellt" has only
  // two and is widened to everything with "hund". Filters and limit follow the '&' inside the
  // query text.
  const Case cases[] = {
      {"all terms in five documents: hunde is not consulted", "hund", hund_docs, 5},
      {"all terms in two documents: the synonym step adds hund's", "hund%20bellt", hund_docs, 5},
      {"no document with the term: its synonym hund", "balu", hund_docs, 5},
      {"no document with both terms: either of them",
       "katze%20garten",
       {kHunde, kGarten, kKatzeHund},
       3},
      {"no term nor synonym: hund and hunde are similar",
       "hundd",
       {kHunde, kBellt, kGarten, kSchlaeft, kKatzeHund, kMein},
       6},
      {"a single similar document is answered", "gartenn", {kGarten}, 1},
      {"stop words and short words are no terms", "der%20im", {}, 0},
      {"a limit below the matches", "hund&limit=2", {kBellt, kGarten}, 5},
      {"a type filter", "hund&type=user,%20thinking", {kBellt, kGarten, kKatzeHund}, 3},
      {"a session filter", "hundd&sessionId=s2", {kGarten}, 1},
  };
  // With full=true both routes must give the same answers, so each case runs on both.
  for (const char* route : {"/recall", "/full/recall"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.name);
      // The query has to be the last parameter, because some cases append their own filters to it.
      json::Value body = get(std::string(route) + "?full=true&q=" + c.query);
      EXPECT_EQ(contents(body["messages"]), c.want);
      EXPECT_EQ(body["count"], c.want.size());
      EXPECT_EQ(body["totalMatches"], c.total);
    }
  }
  // No document holds both words, so the total is 3. "Die Hunde und die Katze" comes first with
  // 6.1781 and is found at position 4 of twig 0.
  json::Value one = get("/full/recall?full=true&q=katze%20garten&limit=1");
  EXPECT_EQ(json::dump(one),
            R"({"count":1,"messages":[{"content":"Die Hunde und die Katze","entryHash":")" +
                one["messages"][0]["entryHash"].get<std::string>() +
                R"(","from":null,"from_id":null,"model":null,"piAnchor":null,"sessionId":"s1",)"
                R"("timestamp":"2024-01-05T10:00:00+00:00","twigId":0,"twigPos":4,"type":"user"}],)"
                R"("query":"katze garten","sessionId":null,"totalMatches":3,"type":null})");
}

// Where one session, type and content are stored more than once they count once and answer once:
// of equal scores the later timestamp is kept, whichever came first.
TEST_F(SearchE2eTest, RecallAnswersARepeatedMessageOnceWithItsLatestTimestamp) {
  const Client owner(*server_, owner_headers("default"));
  struct Copy {
    const char* session;
    const char* timestamp;
    const char* source_id;
  };
  // Doc ids 6, 7 and 8; a distinct turn id lets the same content be stored again.
  const Copy copies[] = {{"s1", "2024-02-01T10:00:00+00:00", "copy-later"},
                         {"s1", "2023-12-01T10:00:00+00:00", "copy-earlier"},
                         {"s2", "2024-01-20T10:00:00+00:00", "copy-other-session"}};
  for (const Copy& copy : copies) {
    json::Value body = json::Value::object();
    body["sessionId"] = copy.session;
    body["type"] = "user";
    body["content"] = kBellt;
    body["timestamp"] = copy.timestamp;
    body["sourceId"] = copy.source_id;
    const HttpResponse written = owner.post("/message", json::dump(body));
    ASSERT_EQ(written.status, 200) << written.body;
  }

  // The window and the full index must handle repeats alike.
  for (const char* target : {"/recall?q=hund", "/recall?q=hund&full=true"}) {
    SCOPED_TRACE(target);
    json::Value body = get(target);
    EXPECT_EQ(contents(body["messages"]),
              (std::vector<std::string>{kBellt, kBellt, kGarten, kSchlaeft, kKatzeHund, kMein}));
    // Eight stored documents hold "hund": the five samples and three copies. The original and its
    // two s1 copies shrink to one, which leaves six; the s2 copy counts separately.
    EXPECT_EQ(body["totalMatches"], 6) << "the two s1 copies count once with the original";
    std::vector<std::string> placed;
    for (const json::Value& hit : body["messages"]) {
      // The position is a number in the answer, so it is dumped to join the text. It tells which
      // of the identical contents was kept.
      placed.push_back(hit.value("sessionId", std::string("?")) + " " +
                       hit.value("timestamp", std::string("?")) + " " + json::dump(hit["twigPos"]));
    }
    // Both "bellt" messages score 5.9957, and the later one, from February, comes first. Its
    // position 6 shows that neither the original at 0 nor the December copy at 7 was answered.
    EXPECT_EQ(placed, (std::vector<std::string>{
                          "s1 2024-02-01T10:00:00+00:00 6", "s2 2024-01-20T10:00:00+00:00 8",
                          "s2 2024-01-06T10:00:00+00:00 5", "s1 2024-01-02T10:00:00+00:00 1",
                          "s1 2024-01-03T10:00:00+00:00 2", "s1 2024-01-04T10:00:00+00:00 3"}));
  }
}

// Restricted by the stored state, one message that the small window no longer holds (read from
// its twig file) and one that it still holds.
TEST_F(SearchE2eTest, FullRecallNeverAnswersARestrictedMessageInOrOutOfTheWindow) {
  std::map<std::string, std::string> hash_of;
  const json::Value listing = get("/recall");
  for (const json::Value& hit : listing["messages"]) {
    hash_of[hit.value("content", std::string())] = hit.value("entryHash", std::string());
  }
  // The map is keyed by content, so six entries confirm that every sample was listed and that no
  // two share a text.
  ASSERT_EQ(hash_of.size(), 6u);
  const std::string bellt_hash = hash_of[kBellt];
  const std::string garten_hash = hash_of[kGarten];
  // The server must have ended before its "state.json" is edited, so that it cannot write over the
  // edit and the next start reads it. The comparison with 0 also fails if no exit was seen.
  server_->send_signal(SIGTERM);
  ASSERT_EQ(server_->wait_exit(), 0) << server_->stderr_text();
  const stdfs::path state_file = data_ / "tenants" / "default" / "state.json";
  std::ifstream in(state_file, std::ios::binary);
  json::Value state = parse(std::string(std::istreambuf_iterator<char>(in), {}));
  in.close();
  // A missing or unreadable state would have been parsed to null; the test stops here instead of
  // writing a state that holds nothing but the restriction.
  ASSERT_TRUE(state.is_object());
  // With a window of two messages, doc 0 ("Der Hund bellt laut") has left it and doc 5 ("Hund im
  // Garten") is still inside, so each way of reading a message is tested once.
  state["restricted_entries"] = json::Value::array({bellt_hash, garten_hash});
  write_bytes(state_file, json::dump(state));
  // Replacing the value destroys the old process object before the new server is built on the same
  // directory.
  server_.emplace(ServerOptions{.env = {{"VELK_BASE_DIR", data_.string()},
                                        {"VELK_INTERNAL_TOKEN", kToken},
                                        {"VELK_MAX_WINDOW_MESSAGES", "2"}}});
  ASSERT_TRUE(server_->wait_until_serving()) << server_->stderr_text();

  // The two queries take different steps: "hund" has enough documents by itself, while "hund
  // bellt" is widened by synonyms. Both must drop the two restricted messages from the list and
  // from the total, which goes from 5 to 3.
  for (const char* target : {"/full/recall?full=true&q=hund", "/recall?full=true&q=hund%20bellt"}) {
    SCOPED_TRACE(target);
    json::Value body = get(target);
    EXPECT_EQ(contents(body["messages"]), (std::vector<std::string>{kSchlaeft, kKatzeHund, kMein}));
    EXPECT_EQ(body["totalMatches"], 3);
  }
  // The only document with "garten" is restricted. The answer must be empty, and no later step of
  // the cascade may bring the message back.
  EXPECT_EQ(contents(get("/full/recall?full=true&q=garten")["messages"]),
            std::vector<std::string>{});
}

// The window index after a search: docs 0 to 5, the seven terms hund bellt laut schläft katze
// hunde garten, and the 20 distinct trigrams of those terms that the search tabled for its term of
// more than two characters: 64 x (7 + 20) + 24 x 6 = 1872 bytes. No root was ever asked for.
TEST_F(SearchE2eTest, StatsAfterASearchCountTheWindowIndexItBuilt) {
  // The search has to come first because it builds the window index whose size is then reported.
  // Of the 22 trigrams in the seven terms, "hun" and "und" occur in both hund and hunde, which
  // leaves the 20 of the sum above.
  ASSERT_EQ(get("/search?q=hund")["totalMatches"], 5);
  const HttpResponse stats = Client(*server_, caller("default")).call("GET", "/stats");
  EXPECT_EQ(stats.status, 200);
  // The whole body is compared, so a new field, another version text or a different size estimate
  // means changing this line.
  EXPECT_EQ(stats.body,
            R"({"checkpoints":0,"initialized":false,"integrityDegraded":false,"merkleRoot":null,)"
            R"("sessions":2,"tenantId":"default","tornWalTail":0,"totalMessages":6,"twigs":1,)"
            R"("unconfirmedMaterialized":0,"version":"2.5.49-unified","windowIndex":{"docs":6,)"
            R"("estimatedBytes":1872,"indexStartIdx":0,"lookupEntries":6,"terms":7}})");
}

TEST_F(SearchE2eTest, RebuildIndexCountsTheTwigDocumentsAndTerms) {
  // Terms: hund bellt laut schläft katze hunde garten.
  const std::string want = R"({"docs":6,"success":true,"terms":7,"trigrams":0})";
  // These headers carry no admin token, so the rebuild is requested as the anonymous caller of the
  // default core.
  const Client owner(*server_, caller("default"));
  const stdfs::path core = data_ / "tenants" / "default";
  // Whether the file exists beforehand is left open; the test only requires that the rebuild does
  // not change it.
  const bool had_file = stdfs::exists(core / "full-index.json");
  // The second round must give the same counts, which shows that a rebuild starts afresh and does
  // not add to the index already there.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const HttpResponse rebuilt = owner.post("/rebuild-index", "");
    EXPECT_EQ(rebuilt.status, 200);
    EXPECT_EQ(rebuilt.body, want);
  }
  EXPECT_EQ(stdfs::exists(core / "full-index.json"), had_file) << "a rebuild writes nothing";

  // SetUp() never touched this core. Rebuilding it is still a success, with every count at zero.
  const HttpResponse fresh = Client(*server_, caller("empty")).post("/rebuild-index", "");
  EXPECT_EQ(fresh.body, R"({"docs":0,"success":true,"terms":0,"trigrams":0})");
}

}  // namespace
}  // namespace velk::testing
