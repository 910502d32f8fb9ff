// End-to-end tests of the background maintenance on the real velk-core binary: the files a server
// left running keeps current by itself, and what its periodic tasks log.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "state/tenant_state.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kLoopback = "127.0.0.1";

// Unreadable or empty text becomes a null value instead of an exception from the parser.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// A missing file reads as an empty string, so a failure message can print the result without first
// checking that the file exists.
std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A missing file gives no lines, the same as an empty one. Polling loops can therefore call this
// before the server has created the file.
std::vector<std::string> file_lines(const stdfs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The error code keeps a missing directory from throwing; the loop then sees no entries and the
// result is empty. Names are sorted because a directory is listed in no particular order.
std::vector<std::string> segment_files(const stdfs::path& wal_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(wal_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("wal_") && name.ends_with(".jsonl")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads all segments afresh on each call, so a poll sees what the server has appended or rotated
// since the last one. Entries come in order of segment name, then of line.
std::vector<json::Value> wal_entries(const stdfs::path& wal_dir) {
  std::vector<json::Value> entries;
  for (const std::string& name : segment_files(wal_dir)) {
    for (const std::string& line : file_lines(wal_dir / name)) entries.push_back(parse(line));
  }
  return entries;
}

// Polls `done()` until it holds or the deadline passes; the result tells which.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the clock, so it runs at least once and a result that is
  // already there returns without sleeping. The total wait can exceed the deadline by one pause
  // and one run of the condition.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct Answer {
  int status = 0;
  json::Value body;
  std::string text;
};

// Sends no headers, because the servers of these tests are started without a token. No response
// gives status 0, so the caller's comparison with 200 fails.
Answer request(std::uint16_t port, std::string_view method, std::string_view target,
               const std::string& body = "") {
  std::optional<HttpResponse> response = http_request(kLoopback, port, method, target, {}, body);
  if (!response) return {};
  return Answer{response->status, parse(response->body), response->body};
}

// The tests call this before writing to a session and assert its status, so a later failure is not
// mistaken for a missing session.
Answer start_session(std::uint16_t port, const std::string& session) {
  json::Value body = json::Value::object();
  body["sessionId"] = session;
  return request(port, "POST", "/session/start", json::dump(body));
}

Answer write(std::uint16_t port, const std::string& session, const std::string& content) {
  json::Value body = json::Value::object();
  body["sessionId"] = session;
  body["type"] = "user";
  body["content"] = content;
  return request(port, "POST", "/message", json::dump(body));
}

// Holds only the directory; each test starts its own server because the environment differs. A
// server is a local of the test body, so it is gone before the fixture removes the directory.
class MaintenanceE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const stdfs::path data_ = dir_.path() / "data";
  [[nodiscard]] stdfs::path core_dir(const std::string& id = "default") const {
    return data_ / "tenants" / id;
  }
  // The argument is a copy that receives the data directory last, so a test lists only the
  // settings it wants to change and cannot point the server elsewhere by accident.
  [[nodiscard]] ServerOptions options(Env more = {}) const {
    more["VELK_BASE_DIR"] = data_.string();
    return ServerOptions{.env = std::move(more)};
  }
};

TEST_F(MaintenanceE2eTest, TheStateFileIsWrittenOnlyOnceTheCoreHasBeenQuietForTheDebounce) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  EXPECT_TRUE(server.wait_for_log(
      "[bg] Background tasks started (10): persist_debounce, wal_cleanup, checkpoint, "
      "tenant_eviction, heap_watchdog, fsi_flush, fsi_log_compact, full_index_eviction, "
      "wal_group_commit, disk_check"));
  ASSERT_EQ(start_session(server.port(), "s1").status, 200);
  const Answer written = write(server.port(), "s1", "Der Hund bellt");
  ASSERT_EQ(written.status, 200) << written.text;
  // Taken after the answer has arrived, so time spent on the request does not count towards the
  // quiet period.
  const auto after_write = std::chrono::steady_clock::now();
  const stdfs::path state_file = core_dir() / "state.json";

  // The default debounce is 5 s: for the first 3 s nothing may be written.
  const bool appeared_early =
      eventually([&] { return stdfs::exists(state_file); }, std::chrono::seconds(3));
  // Checks the measurement itself: a negative result means something only if the polling really
  // covered the full three seconds.
  if (!appeared_early) {
    EXPECT_GE(std::chrono::steady_clock::now() - after_write, std::chrono::seconds(3));
  }
  EXPECT_FALSE(appeared_early) << "state.json before the debounce had passed";
  // Twenty seconds is a generous upper limit for a 5 s debounce; the wait ends as soon as the file
  // exists.
  ASSERT_TRUE(eventually([&] { return stdfs::exists(state_file); }, std::chrono::seconds(20)))
      << server.stderr_text();
  const json::Value state = parse(read_bytes(state_file));
  // Must be fatal, since reading a null root as a string on the next line would throw.
  ASSERT_TRUE(state["merkleRoot"].is_string()) << read_bytes(state_file);
  EXPECT_EQ(state["merkleRoot"].get<std::string>().size(), 64u);
  // The one written message must already be in the Merkle tree when the file appears: one leaf, a
  // root, and nothing left marked as pending.
  EXPECT_EQ(state["_merkleDirty"], false);
  EXPECT_EQ(state["_merkleLeafCount"], 1);
  EXPECT_EQ(state["_totalMessagesOnDisk"], 1);
}

// The debounce is read at every tick: a value set on the running server through the settings
// route applies at the next one, without a restart.
TEST_F(MaintenanceE2eTest, ADebounceSetOnTheRunningServerAppliesFromTheNextTick) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // Set before the first write, so the whole quiet period runs under the new value. The server was
  // started with the default, which makes this the only source of the 500 ms.
  const Answer set =
      request(server.port(), "POST", "/admin/runtime", R"({"values":{"persist_debounce_ms":500}})");
  ASSERT_EQ(set.status, 200) << set.text;
  ASSERT_EQ(start_session(server.port(), "s1").status, 200);
  ASSERT_EQ(write(server.port(), "s1", "Der Hund bellt").status, 200);
  const auto after_write = std::chrono::steady_clock::now();
  const stdfs::path state_file = core_dir() / "state.json";
  // With the default 5 s nothing would be written for 5 s; 500 ms and a 500 ms tick write it
  // after about a second.
  ASSERT_TRUE(eventually([&] { return stdfs::exists(state_file); }, std::chrono::seconds(20)))
      << server.stderr_text();
  // The bound lies below the default of 5 s, so a file written in time cannot be the work of the
  // old debounce. The longer wait above only separates "late" from "not at all" in the failure
  // message.
  EXPECT_LT(std::chrono::steady_clock::now() - after_write, std::chrono::milliseconds(4500));
  EXPECT_EQ(parse(read_bytes(state_file))["_totalMessagesOnDisk"], 1);
}

TEST_F(MaintenanceE2eTest, EverySessionOfAWrittenCoreGetsABackgroundCheckpointWithinOneTick) {
  ServerProcess server(options({{"VELK_CHECKPOINT_INTERVAL_SECS", "30"}}));
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();
  // Two sessions are written in the same core, so a checkpoint of only the most recent one would
  // not be enough.
  for (const std::string session : {"s1", "s2"}) {
    ASSERT_EQ(start_session(port, session).status, 200);
    ASSERT_EQ(write(port, session, "Nachricht von " + session).status, 200);
  }
  // Collects the keys of the checkpoints made by the background task, told apart from others by
  // their snapshot. Sorting makes the comparison independent of the order in which the sessions
  // were handled.
  auto background_keys = [&] {
    std::vector<std::string> keys;
    for (const json::Value& entry : wal_entries(core_dir() / "wal")) {
      if (entry["operation"] != "checkpoint") continue;
      // The data member is itself a string holding JSON, so it needs a second parse before its
      // snapshot can be read.
      const json::Value data = parse(entry["data"].get<std::string>());
      if (data["snapshot"] == parse(R"({"background":true})")) {
        keys.push_back(entry["key"].get<std::string>());
      }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  // One 15 s tick, plus room for a loaded machine.
  ASSERT_TRUE(eventually([&] { return background_keys().size() >= 2; }, std::chrono::seconds(25)))
      << server.stderr_text();
  // The wait accepts two or more, while this comparison demands exactly one for each session and
  // so catches duplicates.
  EXPECT_EQ(background_keys(), (std::vector<std::string>{"checkpoint:s1:1", "checkpoint:s2:1"}));
}

TEST_F(MaintenanceE2eTest, AOneMebibyteHeapLimitTriggersThePressureLineAtTheFirstTick) {
  // A running server process takes up more than 1 MiB, so the limit is exceeded without any load
  // being created.
  ServerProcess server(options({{"VELK_HEAP_LIMIT_MB", "1"}}));
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::string prefix = "[bg-heap] pressure trigger: rss=";
  ASSERT_TRUE(server.wait_for_log(prefix, std::chrono::seconds(20))) << server.stderr_text();
  for (const std::string& line : server.log_messages()) {
    const std::size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    // The text now starts with the number. A line going on with "37 MiB > limit=1 MiB" gives 37,
    // because the conversion stops at the first character that is not a digit.
    const std::string rest = line.substr(at + prefix.size());
    EXPECT_GE(std::stoull(rest), 1u) << line;
    EXPECT_NE(rest.find(" MiB > limit=1 MiB (target="), std::string::npos) << line;
    // The first matching line is enough, and the wait above has already made sure that there is
    // one.
    break;
  }
}

TEST_F(MaintenanceE2eTest, QueuedFullIndexDocumentsReachTheLogAndAreFoldedAtTheCompactionTick) {
  ServerProcess server(options({{"VELK_FSI_LOG_COMPACT", "1"}}));
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();
  ASSERT_EQ(start_session(port, "s1").status, 200);
  // No full index is resident, so every message is queued for the log.
  for (int i = 0; i < 6; ++i) {
    // Each content is different, so the six writes are six separate documents.
    ASSERT_EQ(write(port, "s1", "Hund Nummer " + std::to_string(i)).status, 200);
  }
  const stdfs::path log_file = core_dir() / "full-index-log.jsonl";
  // One 5 s flush tick, plus room for a loaded machine.
  ASSERT_TRUE(eventually([&] { return file_lines(log_file).size() == 6; }, std::chrono::seconds(15)))
      << file_lines(log_file).size() << " lines\n" << server.stderr_text();
  // The compaction ticks at start-up and then every 60 s; the log is far beyond 1 x 200 bytes.
  ASSERT_TRUE(server.wait_for_log("[bg-fsi-log-compact] compacted FSI log for default",
                                  std::chrono::seconds(90)))
      << server.stderr_text();
  // Polled because the log message and the emptied file need not become visible at the same
  // moment.
  EXPECT_TRUE(eventually([&] { return file_lines(log_file).empty(); }, std::chrono::seconds(10)));
  const json::Value folded = parse(read_bytes(core_dir() / "full-index.json"));
  // All six documents must have moved into the index file; an empty log alone would not tell
  // folding from loss.
  EXPECT_EQ(folded["totalDocs"], 6) << read_bytes(core_dir() / "full-index.json").substr(0, 300);
}

TEST_F(MaintenanceE2eTest, SigintAfterActivityLeavesNoWalSegmentAndALoadableStateFile) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const std::uint16_t port = server.port();
  ASSERT_EQ(start_session(port, "s1").status, 200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(write(port, "s1", "Eintrag " + std::to_string(i)).status, 200);
  // Without this check, an empty directory after the shutdown would prove nothing.
  ASSERT_FALSE(segment_files(core_dir() / "wal").empty()) << "the writes went through the WAL";
  server.send_signal(SIGINT);
  // Waiting for the exit comes before reading the files, as the shutdown may still be writing
  // them. Code 0 means the process ended by itself and was not killed by the signal.
  ASSERT_EQ(server.wait_exit(), 0) << server.stderr_text();
  EXPECT_TRUE(segment_files(core_dir() / "wal").empty()) << server.stderr_text();
  // The test does not wait for the debounce, so the shutdown has to leave a current state file. It
  // is read with the state's own deserializer, which checks more than that it is valid JSON.
  Result<TenantState> state = TenantState::deserialize(read_bytes(core_dir() / "state.json"));
  ASSERT_TRUE(state.has_value()) << read_bytes(core_dir() / "state.json");
  EXPECT_EQ(state->total_messages_on_disk, 3u);
  // Fatal, because the next line indexes the first session.
  ASSERT_EQ(state->sessions.size(), 1u);
  EXPECT_EQ(state->sessions[0].second.message_count, 3u);
}

}  // namespace
}  // namespace velk::testing
