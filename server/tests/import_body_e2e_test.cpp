// End-to-end tests of the body of POST /import on the real velk-core binary: a document that is
// not JSON is refused as a bad request and leaves the core as it was.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_client.hpp"
#include "support/http_client.hpp"
#include "support/non_json.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

const std::string kToken(64, 'b');

std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The name and bytes of every file under `dir`, in name order.
std::vector<std::pair<std::string, std::string>> files_under(const stdfs::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    files.emplace_back(stdfs::relative(entry.path(), dir).string(), read_bytes(entry.path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ImportBodyE2eTest, AnImportBodyThatIsNotJsonIsAnswered400AndChangesNothing) {
  TempDir dir;
  const stdfs::path data = dir.path() / "data";
  ServerProcess server(
      ServerOptions{.env = {{"VELK_BASE_DIR", data.string()}, {"VELK_INTERNAL_TOKEN", kToken}}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client client(
      server,
      {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken}, {"x-tenant-id", "kept_01"}});
  ASSERT_EQ(client.post("/session/start", R"({"sessionId":"s1"})").status, 200);
  ASSERT_EQ(client.post("/message", R"({"sessionId":"s1","content":"kept one"})").status, 200);
  ASSERT_EQ(client.post("/message", R"({"sessionId":"s1","content":"kept two"})").status, 200);
  // The twig files hold the messages; the state and WAL files also change by the periodic tasks.
  const stdfs::path twigs = data / "tenants" / "kept_01" / "twigs";
  const auto before = files_under(twigs);
  ASSERT_FALSE(before.empty());

  for (const std::string& body : non_json_bodies()) {
    SCOPED_TRACE(body.size() > 40 ? body.substr(0, 40) : body);
    const HttpResponse refused = client.post("/import", body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_TRUE(refused.body.starts_with(R"({"detail":"parse body: )")) << refused.body;
    EXPECT_TRUE(refused.body.ends_with(R"(","error":"INVALID_JSON"})")) << refused.body;
  }
  EXPECT_EQ(files_under(twigs), before);
  const HttpResponse after = client.post("/message", R"({"sessionId":"s1","content":"after"})");
  EXPECT_NE(after.body.find(R"("totalMessagesOnDisk":3)"), std::string::npos) << after.body;
}

}  // namespace
}  // namespace velk::testing
