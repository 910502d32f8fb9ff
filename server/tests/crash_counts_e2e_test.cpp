// End-to-end tests of the counts a core shows after a crash: the real velk-core binary is killed
// while its state file still lags behind the writes it acknowledged (inside the persist debounce),
// and every later start must count what the twig files hold, session by session.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/core_client.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/wait.hpp"

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kCore = "default";
// Long enough that no state file is written between the writes and the kill.
constexpr const char* kNeverPersist = "60000";
// Short enough that the state file follows the core within a poll.
constexpr const char* kPersistSoon = "50";

json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

stdfs::path core_root(const stdfs::path& data) { return data / "tenants" / std::string(kCore); }

// What the core tells about its messages: the total and each session's messageCount.
struct Counts {
  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> sessions;

  friend bool operator==(const Counts&, const Counts&) = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& counts) {
  out << "total " << counts.total;
  for (const auto& [id, n] : counts.sessions) out << ", " << id << " " << n;
  return out;
}

// The twig lines of the core: all of them, and those of each session.
Counts twig_counts(const stdfs::path& data) {
  Counts counts;
  std::error_code ec;
  for (stdfs::directory_iterator it(core_root(data) / "twigs", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string text = read_file(it->path());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t lf = text.find('\n', start);
      if (lf == std::string::npos) lf = text.size();
      const json::Value line = parse(std::string_view(text).substr(start, lf - start));
      if (line.is_object()) {
        ++counts.total;
        ++counts.sessions[line.value("sessionId", "")];
      }
      start = lf + 1;
    }
  }
  return counts;
}

// The counts the server answers: GET /stats and GET /sessions.
Counts served_counts(const Client& client) {
  Counts counts;
  counts.total = parse(client.call("GET", "/stats").body).value("totalMessages", 0);
  const json::Value listed = parse(client.call("GET", "/sessions").body);
  for (const json::Value& session : listed.value("sessions", json::Value::array())) {
    counts.sessions[session.value("sessionId", "")] = session.value("messageCount", 0);
  }
  return counts;
}

// The counts of state.json.
Counts state_file_counts(const stdfs::path& data) {
  Counts counts;
  const json::Value state = parse(read_file(core_root(data) / "state.json"));
  if (!state.is_object()) return counts;
  counts.total = state.value("_totalMessagesOnDisk", 0);
  for (const json::Value& session : state.value("sessions", json::Value::array())) {
    if (session.is_array() && session.size() == 2 && session[1].is_object()) {
      counts.sessions[session[0].get<std::string>()] = session[1].value("messageCount", 0);
    }
  }
  return counts;
}

// Twig lines counted per session, restricted to the sessions the server lists: those are the
// lines a session's messageCount stands for.
Counts expected_counts(const stdfs::path& data, const Counts& served) {
  const Counts lines = twig_counts(data);
  Counts expected{.total = lines.total, .sessions = {}};
  for (const auto& [id, n] : served.sessions) {
    const auto found = lines.sessions.find(id);
    expected.sessions[id] = found == lines.sessions.end() ? 0 : found->second;
  }
  return expected;
}

class Writer {
 public:
  Writer(const Client& client, std::string tag) : client_(client), tag_(std::move(tag)) {}

  void start(const std::string& session) const {
    ASSERT_EQ(client_.post("/session/start", R"({"sessionId":")" + session + "\"}").status, 200);
  }
  void single(const std::string& session) {
    json::Value body = {{"sessionId", session}, {"content", next_content()}};
    const HttpResponse answer = client_.post("/message", json::dump(body));
    ASSERT_EQ(answer.status, 200) << answer.body;
    ++acknowledged_;
  }
  // One POST /message/batch of `count` messages, the sessions taking turns.
  void batch(const std::vector<std::string>& sessions, std::size_t count) {
    json::Value items = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) {
      items.push_back({{"sessionId", sessions[i % sessions.size()]}, {"content", next_content()}});
    }
    const json::Value body = {{"messages", std::move(items)}};
    const HttpResponse answer = client_.post("/message/batch", json::dump(body));
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    ASSERT_EQ(parse(answer.body).value("processed", 0), count) << answer.body.substr(0, 300);
    acknowledged_ += count;
  }
  void checkpoint(const std::string& session) const {
    json::Value body = {{"sessionId", session}, {"content", "checkpoint of " + tag_}};
    const HttpResponse answer = client_.post("/checkpoint", json::dump(body));
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  [[nodiscard]] std::uint64_t acknowledged() const { return acknowledged_; }

 private:
  std::string next_content() {
    return tag_ + " message " + std::to_string(serial_++) + " about the harbour and the tide";
  }

  const Client& client_;
  std::string tag_;
  std::uint64_t serial_ = 0;
  std::uint64_t acknowledged_ = 0;
};

struct CrashCase {
  std::string name;
  Env env;  // for every run of the case
  std::vector<std::string> sessions;
  // Written and persisted to state.json before the run that is killed; may write nothing.
  std::function<void(Writer&)> before;
  // Written in the run that is killed inside the persist debounce.
  std::function<void(Writer&)> crashed;
};

std::vector<CrashCase> crash_cases() {
  const std::vector<std::string> one = {"s1"};
  const std::vector<std::string> three = {"s1", "s2", "s3"};
  // A small window, so that most of the messages written lie before it.
  const Env small_window = {{"VELK_MAX_WINDOW_MESSAGES", "200"}};
  return {
      {.name = "a batch of 12 x 1000 after one persisted message",
       .env = {},
       .sessions = one,
       .before = [](Writer& w) { w.single("s1"); },
       .crashed =
           [](Writer& w) {
             for (int i = 0; i < 12; ++i) w.batch({"s1"}, 1000);
           }},
      {.name = "single appends",
       .env = small_window,
       .sessions = one,
       .before =
           [](Writer& w) {
             for (int i = 0; i < 10; ++i) w.single("s1");
           },
       .crashed =
           [](Writer& w) {
             for (int i = 0; i < 500; ++i) w.single("s1");
           }},
      {.name = "automatic checkpoints inside batches, manual ones between them",
       .env = {{"VELK_MAX_WINDOW_MESSAGES", "200"}, {"VELK_CHECKPOINT_INTERVAL", "250"}},
       .sessions = one,
       .before =
           [](Writer& w) {
             w.batch({"s1"}, 100);
             w.checkpoint("s1");
           },
       .crashed =
           [](Writer& w) {
             for (int i = 0; i < 3; ++i) {
               w.checkpoint("s1");
               w.batch({"s1"}, 400);
             }
           }},
      {.name = "three sessions, batches and single appends",
       .env = small_window,
       .sessions = three,
       .before =
           [three](Writer& w) {
             for (const std::string& s : three) w.single(s);
           },
       .crashed =
           [three](Writer& w) {
             w.batch(three, 500);
             w.batch({"s2"}, 300);
             for (int i = 0; i < 30; ++i) w.single(three[i % 3]);
           }},
      {.name = "the first writes of a core, before any state file",
       .env = small_window,
       .sessions = three,
       .before = [](Writer&) {},
       .crashed =
           [three](Writer& w) {
             w.batch(three, 700);
             w.single("s3");
           }},
  };
}

Env with(Env env, const stdfs::path& data, const char* debounce) {
  env["VELK_BASE_DIR"] = data.string();
  env["VELK_PERSIST_DEBOUNCE_MS"] = debounce;
  return env;
}

int replay_warnings(const ServerProcess& server) {
  int n = 0;
  for (const std::string& message : server.log_messages()) {
    if (message.find("WAL-Replay: entryHash") != std::string::npos) ++n;
  }
  return n;
}

TEST(CrashCountsE2eTest, AfterAKillInsideThePersistDebounceEverySessionCountsItsTwigLines) {
  for (const CrashCase& c : crash_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path data = dir.path() / "data";
    Counts acknowledged;
    {
      ServerProcess server({.env = with(c.env, data, kPersistSoon)});
      ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
      const Client client(server, {});
      Writer writer(client, c.name + " before");
      for (const std::string& s : c.sessions) writer.start(s);
      c.before(writer);
      if (writer.acknowledged() > 0) {
        const Counts served = served_counts(client);
        ASSERT_TRUE(eventually([&] { return state_file_counts(data) == served; }))
            << state_file_counts(data) << " against " << served;
      }
      crash(server);
    }
    std::uint64_t checkpoints = 0;
    {
      ServerProcess server({.env = with(c.env, data, kNeverPersist)});
      ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
      const Client client(server, {});
      Writer writer(client, c.name + " crashed");
      c.crashed(writer);
      acknowledged = served_counts(client);
      checkpoints = parse(client.call("GET", "/stats").body).value("checkpoints", 0);
      crash(server);
    }
    // A checkpoint writes the state file at once; the messages after it are not in it.
    ASSERT_LT(state_file_counts(data).total, acknowledged.total) << "no state write after the last";
    ASSERT_EQ(expected_counts(data, acknowledged), acknowledged)
        << "what the server answered before the kill is what the twig files hold";

    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      ServerProcess server({.env = with(c.env, data, kPersistSoon)});
      ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
      const Client client(server, {});
      const Counts served = served_counts(client);
      EXPECT_EQ(served, acknowledged);
      EXPECT_EQ(served, expected_counts(data, served));
      const json::Value stats = parse(client.call("GET", "/stats").body);
      EXPECT_EQ(stats.value("checkpoints", 0), checkpoints);
      EXPECT_EQ(stats.value("unconfirmedMaterialized", 1), 0) << "every line was acknowledged";
      EXPECT_EQ(replay_warnings(server), 0) << server.stderr_text().substr(0, 2000);
      EXPECT_TRUE(eventually([&] { return state_file_counts(data) == acknowledged; }))
          << state_file_counts(data) << " against " << acknowledged;
      crash(server);
    }
  }
}

}  // namespace
}  // namespace velk::testing
