// The README's quick start (scripts/quickstart, which the README quotes verbatim) run as a user
// runs it, against the real velk-core binary on a free port with a fresh data directory: every
// curl line's answer is checked, so that the README cannot promise what the server does not
// answer.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/core_client.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

// Each test starts a ServerProcess, waits until it serves, and passes its port to run_quickstart,
// which runs the script through bash and splits its standard output into lines. From there the
// answers are known by position alone, so the order of the script's printing commands is part of
// what is checked. Lines are compared as text where the whole answer is known beforehand, and
// parsed where it carries hashes. The second test runs the script twice against one process, so
// that its second run meets the data of the first.
const stdfs::path kSourceDir = VELK_SOURCE_DIR;

// Text that is not JSON gives a null value here and no failure of its own, which is why the
// assertions print the raw line.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// The status stays -1 when popen fails. Otherwise it is what pclose returns, a wait status and not
// a plain exit code: on Linux, exit 1 reads as 256.
struct ScriptRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string errors;              // standard error
};

// Runs scripts/quickstart with VELK_URL naming the server on `port`.
ScriptRun run_quickstart(std::uint16_t port) {
  // Holds the stderr file, so it has to stay in scope until that file is read at the end.
  const TempDir dir;
  const stdfs::path errors = dir.path() / "stderr";
  // popen gives one pipe, used here for standard output, so standard error goes to a file. The
  // single quotes keep paths with spaces whole; the paths themselves must hold no single quote.
  const std::string command = "VELK_URL=http://127.0.0.1:" + std::to_string(port) + " bash '" +
                              (kSourceDir / "scripts/quickstart").string() + "' 2>'" +
                              errors.string() + "'";
  ScriptRun run;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return run;
  std::string text;
  char buffer[4096];
  // The buffer has no terminating null, hence the append by count. Output is drained before pclose
  // closes the pipe, so the script is not cut off while writing.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  run.status = ::pclose(out);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    run.lines.push_back(text.substr(start, end - start));
  }
  // Keeps a last line that has no newline. "a\nb" and "a\nb\n" both give two lines, while an empty
  // line in the middle is kept and counted.
  if (start < text.size()) run.lines.push_back(text.substr(start));
  std::ifstream in(errors);
  run.errors.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

// The order of the array is kept. A value that is not an array gives an empty list, and a message
// without content gives "?", so both show up as a mismatch.
std::vector<std::string> contents(const json::Value& messages) {
  std::vector<std::string> out;
  if (!messages.is_array()) return out;
  for (const json::Value& m : messages) out.push_back(m.value("content", std::string("?")));
  return out;
}

bool is_hash(const json::Value& value) {
  if (!value.is_string()) return false;
  const std::string text = value.get<std::string>();
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

const std::string kBook = "Book a table for two at Luigi on Friday";
const std::string kBooked = "Booked Luigi for Friday at 19:00";
const std::string kRemind = "Remind me on Friday morning";

TEST(QuickstartE2eTest, EveryLineOfTheQuickStartGetsTheAnswerTheReadmeDescribes) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const ScriptRun run = run_quickstart(server.port());
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  // Positions in the output, counted from 0, so kLines is their number, 11. A new printing command
  // in the script needs a name at the same place here.
  enum Line {
    kStart,
    kTurn1,
    kTurn2,
    kTurn3,
    kRecall,
    kSearch,
    kFuzzy,
    kTimeline,
    kCheckpoint,
    kImport,
    kVerify,
    kLines
  };
  ASSERT_EQ(run.lines.size(), static_cast<std::size_t>(kLines))
      << "one answer per curl line but the export's";
  std::vector<json::Value> answer;
  for (const std::string& line : run.lines) answer.push_back(parse(line));

  EXPECT_EQ(run.lines[kStart], R"({"existed":false,"sessionId":"demo","success":true})");
  for (const Line turn : {kTurn1, kTurn2, kTurn3}) {
    SCOPED_TRACE(run.lines[turn]);
    const json::Value& written = answer[turn];
    // The count includes the message just written, while positions start at 0: for kTurn3, which
    // is 3, messageCount is 3 - 1 + 1 = 3 and twigPos is 2.
    EXPECT_EQ(written["success"], true);
    EXPECT_TRUE(is_hash(written["entryHash"]));
    EXPECT_EQ(written["messageCount"], turn - kTurn1 + 1);
    EXPECT_EQ(written["twigId"], 0);
    EXPECT_EQ(written["twigPos"], turn - kTurn1);
  }

  EXPECT_EQ(contents(answer[kRecall]["messages"]), (std::vector{kBook, kBooked}))
      << run.lines[kRecall];
  EXPECT_EQ(answer[kSearch]["totalMatches"], 3) << run.lines[kSearch];
  std::vector<std::string> found = contents(answer[kSearch]["results"]);
  // Sorting leaves the ranking out of the check. A space sorts before "e", so kBook comes ahead of
  // kBooked.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector{kBook, kBooked, kRemind})) << run.lines[kSearch];
  EXPECT_EQ(contents(answer[kFuzzy]["results"]), (std::vector{kBook, kBooked}))
      << run.lines[kFuzzy];
  EXPECT_EQ(json::dump(answer[kFuzzy]["fuzzyMatches"]), R"({"luigy":["luigi"]})");

  const json::Value& timeline = answer[kTimeline];
  EXPECT_EQ(timeline["count"], 3) << run.lines[kTimeline];
  EXPECT_EQ(contents(timeline["messages"]), (std::vector{kBook, kBooked, kRemind}));
  EXPECT_EQ(timeline["messages"][1]["sourceId"], "chat-42");
  for (const Line turn : {kTurn1, kTurn2, kTurn3}) {
    EXPECT_EQ(timeline["messages"][turn - kTurn1]["entryHash"], answer[turn]["entryHash"]);
  }

  EXPECT_EQ(run.lines[kCheckpoint], R"({"messageCount":3,"sessionId":"demo","success":true})");
  EXPECT_EQ(run.lines[kImport],
            R"({"errors":[],"imported":3,"messages":3,"sessions":1,"success":true})");
  const json::Value& verified = answer[kVerify];
  EXPECT_EQ(verified["verified"], true) << run.lines[kVerify];
  EXPECT_EQ(verified["totalMessages"], 3);
  EXPECT_EQ(verified["computedRoot"], verified["storedRoot"]);

  // The copy holds the same entries as the original.
  const HttpResponse copied =
      Client(server, {{"x-tenant-id", "demo_copy"}}).call("GET", "/timeline?limit=10");
  // Comparing the serialized arrays covers order, hashes and every other field, not just the
  // contents.
  EXPECT_EQ(json::dump(parse(copied.body)["messages"]), json::dump(timeline["messages"]));
}

// The script's promise for a second run: the session is found, and each turn is answered as the
// repeat of the one stored, by the rule its line relies on, so the core still holds three
// messages.
TEST(QuickstartE2eTest, ASecondRunIsAnsweredAsARepeatAndStoresNothingTwice) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const ScriptRun first = run_quickstart(server.port());
  ASSERT_EQ(first.status, 0) << first.errors;
  const ScriptRun second = run_quickstart(server.port());
  ASSERT_EQ(second.status, 0) << second.errors;
  ASSERT_EQ(second.lines.size(), first.lines.size());
  EXPECT_EQ(second.lines[0], R"({"existed":true,"sessionId":"demo","success":true})");
  struct Case {
    std::size_t line;
    const char* rule;  // the flag the repeat is answered with
  };
  const Case cases[] = {
      {1, "duplicateByContentHash"}, {2, "duplicateBySourceId"}, {3, "dedupByKey"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(second.lines[c.line]);
    const json::Value repeat = parse(second.lines[c.line]);
    EXPECT_EQ(repeat[c.rule], true);
    EXPECT_EQ(repeat["entryHash"], parse(first.lines[c.line])["entryHash"]);
    // Even the first turn, answered with 1 in the first run, now reports the full 3.
    EXPECT_EQ(repeat["messageCount"], 3);
  }
  EXPECT_EQ(parse(second.lines[7])["count"], 3) << second.lines[7];
}

}  // namespace
}  // namespace velk::testing
