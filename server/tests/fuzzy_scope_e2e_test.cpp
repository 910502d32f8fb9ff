// End-to-end tests of what GET /fuzzy names under "fuzzyMatches" for agent keys limited to
// sessions, on the real velk-core binary: keys made through the owner's key routes, words stored
// in two sessions, one message deleted and one restricted.

#include <fstream>
#include <map>
#include <optional>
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

const std::string kToken(64, 'f');
constexpr const char* kCore = "vault";

json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

void write_bytes(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

HeaderList owner_headers() {
  return {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken}};
}

HeaderList core_headers(const std::optional<std::string>& secret) {
  HeaderList headers{{"x-velk-internal-token", kToken}, {"x-tenant-id", kCore}};
  if (secret) {
    headers.emplace_back("authorization", "Bearer " + *secret);
  } else {
    headers.emplace_back("x-admin-token", kToken);
  }
  return headers;
}

class FuzzyScopeE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const stdfs::path data_ = dir_.path() / "data";
  std::optional<ServerProcess> server_;

  void SetUp() override {
    // The service never switches enforcement on; the owner does, in the file.
    write_bytes(data_ / "tenants" / kCore / "agents.json",
                R"({"enforcement_active": true, "bindings": []})");
    server_.emplace(
        ServerOptions{.env = {{"VELK_BASE_DIR", data_.string()}, {"VELK_INTERNAL_TOKEN", kToken}}});
    ASSERT_TRUE(server_->wait_until_serving()) << server_->stderr_text();
    const HttpResponse init = owner().post("/init", "{}");
    ASSERT_EQ(init.status, 200) << init.body;
  }

  [[nodiscard]] Client owner() const { return Client(*server_, core_headers(std::nullopt)); }

  // The secret of a new read key of agent `agent`, limited to `sessions` (a JSON array) when
  // given.
  std::string make_key(const std::string& agent, const std::optional<std::string>& sessions) {
    std::string body = R"({"agentId":")" + agent + R"(","permissions":["read"])";
    if (sessions) body += R"(,"allowedSessions":)" + *sessions;
    body += "}";
    const HttpResponse created = Client(*server_, owner_headers())
                                     .post(std::string("/admin/tenant/") + kCore + "/keys", body);
    EXPECT_EQ(created.status, 200) << created.body;
    return parse(created.body).value("secret", std::string());
  }

  // The entry hash of a new message.
  std::string store(const std::string& session, const std::string& content) {
    json::Value body = json::Value::object();
    body["sessionId"] = session;
    body["content"] = content;
    const HttpResponse written = owner().post("/message", json::dump(body));
    EXPECT_EQ(written.status, 200) << written.body;
    return parse(written.body).value("entryHash", std::string());
  }
};

// The words: "amberly" of session sa; "hunter2xyz" of sb; "quartzite" only of a deleted sb
// message; "cobalts" only of a deleted and "denimes" only of a restricted sa message; "emeralds"
// of sa and of sb. A key limited to sa hears only of amberly and emeralds, a key allowed no
// session of nothing; the owner and a key of every session hear of every word, as before.
TEST_F(FuzzyScopeE2eTest, AScopedKeyHearsOnlyOfTheWordsItMayRead) {
  const std::string of_sa = make_key("sa-reader", R"(["sa"])");
  const std::string of_none = make_key("no-reader", "[]");
  const std::string of_all = make_key("all-reader", std::nullopt);
  for (const char* session : {"sa", "sb"}) {
    const HttpResponse started =
        owner().post("/session/start", std::string(R"({"sessionId":")") + session + "\"}");
    ASSERT_EQ(started.status, 200) << started.body;
  }
  store("sa", "amberly");
  store("sb", "hunter2xyz");
  const std::string quartzite = store("sb", "quartzite");
  const std::string cobalts = store("sa", "cobalts");
  const std::string denimes = store("sa", "denimes");
  store("sa", "emeralds");
  store("sb", "emeralds");
  for (const std::string& hash : {quartzite, cobalts}) {
    const HttpResponse deleted = owner().call("DELETE", "/delete?entryHash=" + hash);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
  }
  const HttpResponse restricted =
      owner().call("PUT", "/message/restrict", R"({"entryHash":")" + denimes + R"("})");
  ASSERT_EQ(restricted.status, 200) << restricted.body;

  const std::string every_word =
      R"({"amberly":["amberly"],"cobalts":["cobalts"],"denimes":["denimes"],)"
      R"("emeralds":["emeralds"],"hunter2xy":["hunter2xyz"],"quartzite":["quartzite"]})";
  const std::string own_words =
      R"({"amberly":["amberly"],"cobalts":[],"denimes":[],"emeralds":["emeralds"],)"
      R"("hunter2xy":[],"quartzite":[]})";
  const std::string no_word =
      R"({"amberly":[],"cobalts":[],"denimes":[],"emeralds":[],"hunter2xy":[],"quartzite":[]})";
  const std::string all_tokens = "hunter2xy+amberly+quartzite+cobalts+denimes+emeralds";
  const struct {
    const char* name;
    std::optional<std::string> secret;
    std::string query;
    std::string matches;
    std::size_t results;
  } cases[] = {
      {"a loose guess at an sb word, key of sa", of_sa, "threshold=0.3&q=hunter2xy+vault",
       R"({"hunter2xy":[],"vault":[]})", 0},
      {"a loose guess at an sb word, key of no session", of_none, "threshold=0.3&q=hunter2xy+vault",
       R"({"hunter2xy":[],"vault":[]})", 0},
      {"a loose guess at an sb word, the owner", std::nullopt, "threshold=0.3&q=hunter2xy+vault",
       R"({"hunter2xy":["hunter2xyz"],"vault":[]})", 1},
      {"key of sa", of_sa, "q=" + all_tokens, own_words, 2},
      {"key of sa naming sb", of_sa, "sessionId=sb&q=" + all_tokens, own_words, 2},
      {"key of no session", of_none, "q=" + all_tokens, no_word, 0},
      {"key of every session", of_all, "q=" + all_tokens, every_word, 4},
      {"the owner", std::nullopt, "q=" + all_tokens, every_word, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer =
        Client(*server_, core_headers(c.secret)).call("GET", "/fuzzy?" + c.query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json::Value body = parse(answer.body);
    EXPECT_EQ(json::dump(body["fuzzyMatches"]), c.matches);
    EXPECT_EQ(body["results"].size(), c.results) << answer.body;
  }
}

}  // namespace
}  // namespace velk::testing
