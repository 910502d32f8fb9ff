// End-to-end tests of core loading on the real velk-core binary: a large core on disk is loaded
// while other cores are in use.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "message/hash.hpp"
#include "message/record.hpp"
#include "state/tenant_state.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "twig/twig.hpp"

namespace velk::testing {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::uint64_t kBigCoreMessages = 40'000;

stdfs::path core_root(const stdfs::path& data_dir, std::string_view core_id) {
  return data_dir / "tenants" / std::string(core_id);
}

// A core of `count` messages of session "s1", written as the write path would have left it: full
// twig files and a state file that confirms every message. No "archive" directory: the load
// creates it as its first step, which tells the test that the load has begun.
void write_big_core(const stdfs::path& data_dir, std::string_view core_id, std::uint64_t count) {
  const stdfs::path root = core_root(data_dir, core_id);
  const stdfs::path twigs = root / "twigs";
  stdfs::create_directories(twigs);
  stdfs::create_directories(root / "wal");
  std::ofstream out;
  for (std::uint64_t n = 0; n < count; ++n) {
    const twig::Placement place = twig::placement(n);
    if (place.twig_pos == 0) {
      out.close();
      out.open(twig::file_path(twigs, place.twig_id), std::ios::binary);
    }
    message::TwigLine line;
    line.session_id = "s1";
    line.type = "user";
    line.content =
        "message " + std::to_string(n) + " about the harbour, the lighthouse and the tide";
    line.timestamp = "2025-01-01T00:00:00+00:00";
    line.entry_hash = message::entry_hash(line.session_id, line.type, line.content, line.timestamp);
    line.twig_id = place.twig_id;
    line.twig_pos = place.twig_pos;
    out << line.to_json() << '\n';
  }
  out.close();
  TenantState state = TenantState::create();
  SessionInfo session;
  session.id = "s1";
  session.message_count = count;
  state.upsert_session("s1", std::move(session));
  state.total_messages_on_disk = count;
  std::ofstream(root / "state.json", std::ios::binary) << state.serialize_pretty();
}

HeaderList core_headers(std::string_view core_id) {
  return {{"x-tenant-id", std::string(core_id)}, {"content-type", "application/json"}};
}

// A request sent on a connection of its own whose answer is read later, so that the test can go
// on while the server works on it.
class PendingRequest {
 public:
  PendingRequest(std::uint16_t port, std::string_view core_id, std::string_view path,
                 std::string_view body)
      : connection_(kLoopback, port) {
    sent_ = connection_.send(format_request("POST", path, core_headers(core_id), body));
  }
  [[nodiscard]] bool sent() const { return sent_; }
  std::optional<HttpResponse> answer() { return connection_.read_response(); }

 private:
  HttpConnection connection_;
  bool sent_ = false;
};

// Where `text` starts the first of the server's log messages that contains it; npos when none.
std::size_t log_position(const ServerProcess& server, std::string_view text) {
  const std::vector<std::string> messages = server.log_messages();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

// Waits until `done()` holds or the deadline passes; the result tells which.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(CoreLoadE2eTest, ARequestForAResidentCoreIsAnsweredWhileALargeCoreLoads) {
  TempDir dir;
  const stdfs::path data = dir.path() / "data";
  write_big_core(data, "big_core", kBigCoreMessages);
  ServerProcess server({.env = {{"VELK_BASE_DIR", data.string()}}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();

  const std::optional<HttpResponse> started =
      http_request(kLoopback, server.port(), "POST", "/session/start", core_headers("small_core"),
                   R"({"sessionId":"s1"})");
  ASSERT_TRUE(started && started->status == 200) << server.stderr_text();

  PendingRequest big(server.port(), "big_core", "/session/start", R"({"sessionId":"s2"})");
  ASSERT_TRUE(big.sent());
  ASSERT_TRUE(eventually([&data] {
    return stdfs::exists(core_root(data, "big_core") / "archive");
  })) << "the large core's load never began";
  // A request for another cold core arrives while the large core loads.
  PendingRequest cold(server.port(), "cold_core", "/session/start", R"({"sessionId":"s1"})");
  ASSERT_TRUE(cold.sent());

  const std::optional<HttpResponse> written =
      http_request(kLoopback, server.port(), "POST", "/message", core_headers("small_core"),
                   R"({"sessionId":"s1","content":"written while another core loads"})");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->status, 200) << written->body;
  // Loaded only after the resident core's answer has arrived: if its load line comes before the
  // large core's, that answer did not wait for the large core's load.
  const std::optional<HttpResponse> after =
      http_request(kLoopback, server.port(), "POST", "/session/start", core_headers("after_core"),
                   R"({"sessionId":"s1"})");
  ASSERT_TRUE(after && after->status == 200);

  const std::optional<HttpResponse> big_answer = big.answer();
  ASSERT_TRUE(big_answer.has_value());
  EXPECT_EQ(big_answer->status, 200) << big_answer->body;
  const std::optional<HttpResponse> cold_answer = cold.answer();
  ASSERT_TRUE(cold_answer.has_value());
  EXPECT_EQ(cold_answer->status, 200) << cold_answer->body;

  const std::string big_loaded =
      "[tenant] Loaded big_core: 1 sessions, " + std::to_string(kBigCoreMessages) + " messages";
  ASSERT_TRUE(server.wait_for_log(big_loaded)) << server.stderr_text();
  const std::size_t big_at = log_position(server, big_loaded);
  const std::size_t after_at = log_position(server, "[tenant] Loaded after_core: ");
  const std::size_t cold_at = log_position(server, "[tenant] Loaded cold_core: ");
  ASSERT_NE(after_at, std::string::npos) << server.stderr_text();
  ASSERT_NE(cold_at, std::string::npos) << server.stderr_text();
  EXPECT_LT(cold_at, big_at) << "the cold core's load waited for the large core's";
  EXPECT_LT(after_at, big_at) << "the resident core's answer waited for the large core's load";
}

}  // namespace
}  // namespace velk::testing
