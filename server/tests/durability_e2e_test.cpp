// End-to-end tests of what reaches the disk: entries appended after a torn log line, on the real
// velk-core binary killed and restarted.

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/time.hpp"
#include "support/core_client.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

json::Value parse(const std::string& text) { return json::parse(text).value_or(json::Value()); }

class DurabilityE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const stdfs::path data_ = dir_.path() / "data";

  [[nodiscard]] ServerOptions options() const {
    // No debounced state write may save a session that the log lost.
    return ServerOptions{
        .env = {{"VELK_BASE_DIR", data_.string()}, {"VELK_PERSIST_DEBOUNCE_MS", "60000"}}};
  }
};

TEST_F(DurabilityE2eTest, AnAcknowledgedSessionAppendedAfterATornLogLineSurvivesAKill) {
  const stdfs::path wal_dir = data_ / "tenants" / "default" / "wal";
  stdfs::create_directories(wal_dir);
  // The current segment ends in the fragment of a line that a crash or a full disk cut short.
  std::ofstream(wal_dir / ("wal_" + timeutil::today_stamp() + "__00.jsonl"), std::ios::binary)
      << R"({"operation":"message","key":"torn","data":"{\"sess)";
  {
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const Client client(server, {});
    EXPECT_EQ(client.post("/session/start", R"({"sessionId":"s1"})").body,
              R"({"existed":false,"sessionId":"s1","success":true})");
    const HttpResponse stored =
        client.post("/message", R"({"sessionId":"s1","content":"after the tear"})");
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(parse(stored.body)["messageCount"], 1);
    crash(server);
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    const Client client(server, {});
    EXPECT_EQ(client.post("/session/start", R"({"sessionId":"s1"})").body,
              R"({"existed":true,"sessionId":"s1","success":true})");
    const HttpResponse stored = client.post(
        "/message", R"({"sessionId":"s1","content":"after restart )" + std::to_string(run) + "\"}");
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(parse(stored.body)["messageCount"], run + 2) << "the session kept its count";
    crash(server);
  }
}

}  // namespace
}  // namespace velk::testing
