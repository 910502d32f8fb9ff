/*
 * Checks that an import whose staging hits a write error changes nothing and does not block the
 * next import. Each case seeds a core with three messages, imports a larger document while a
 * replaced write call fails for one chosen path, and compares the core's files and resident counts
 * with those from before. The failing path and error pass through globals, which must be set
 * before the import runs.
 */
#include "http/routes/import.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/app_state.hpp"
#include "base/testing.hpp"
#include "fs/testing.hpp"
#include "rt/testing.hpp"
#include "tenant/registry.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace stdfs = std::filesystem;

std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file and directory under `dir` by relative path, with the files' bytes.
std::map<std::string, std::string> tree_of(const stdfs::path& dir) {
  // Directories are listed too, with a trailing slash, so an empty one left behind counts as a
  // difference.
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    const std::string name = stdfs::relative(entry.path(), dir).string();
    files[entry.is_directory() ? name + "/" : name] =
        entry.is_directory() ? "" : read_bytes(entry.path());
  }
  return files;
}

// The file whose writes fail, by a part of its path, and with which error.
const char* g_failing_path = nullptr;
// failing_write has the signature of the system's write, with no room for further arguments, so
// its target is passed in globals.
int g_failing_error = 0;

// Finds out which file a descriptor belongs to through /proc, then fails or passes the call on. If
// the link cannot be read the path is empty, matches nothing, and the real write runs.
ssize_t failing_write(int fd, const void* data, std::size_t size) {
  std::string path(4096, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  // readlink adds no terminating null; its return value is the only sign of where the path ends.
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (g_failing_path != nullptr && path.find(g_failing_path) != std::string::npos) {
    errno = g_failing_error;
    return -1;
  }
  return ::write(fd, data, size);
}

// All messages belong to s1, so none is turned down for a missing session.
std::string document(int count) {
  std::string body = R"({"messages":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += R"({"sessionId":"s1","content":"imported )" + std::to_string(i) + R"("})";
  }
  return body + R"(],"state":{"sessions":[["s1",{"id":"s1","createdAt":"t","messageCount":0}]]}})";
}

struct ImportRun {
  std::optional<Result<message::Response>> answer;
  std::uint64_t total = 0;  // the core's message count afterwards
  std::size_t window = 0;
};

// The results go out through `run`, which must outlive the coroutine. The counts are read after a
// failed import as well; if the core cannot be loaded they stay 0 and the test's checks fail.
boost::asio::awaitable<void> import_into(app::AppStateHandle state, std::string body,
                                         ImportRun* run) {
  message::RouteInput input{.state = state, .core_id = "team_01", .body_text = std::move(body)};
  Result<message::Response> answer = co_await handle_import(std::move(input));
  run->answer.emplace(std::move(answer));
  Result<tenant::CoreHandle> handle = co_await tenant::get_or_load_core(state->tenants, "team_01");
  if (!handle) co_return;
  tenant::CoreLock::ReadGuard core = co_await (*handle)->read();
  run->total = core->state.total_messages_on_disk;
  run->window = core->messages.window->size();
}

// A write that fails anywhere in the staging (a full disk, an I/O error) fails the import with
// the system's error as an I/O failure, which the router answers 500; the core's files and its
// resident record stay as they were, and the next import goes through.
TEST(ImportTest, AWriteFailureWhileStagingFailsTheImportAndLeavesTheCoreAsItWas) {
  struct Case {
    const char* path;
    int error;
    const char* text;
  };
  // The paths are matched as substrings, so "import.staging/state." fits whatever follows the dot.
  const std::vector<Case> cases = {
      {"import.staging/twigs/twig_000000.jsonl", ENOSPC, "No space left on device"},
      {"import.staging/twigs/twig_000002.jsonl", EIO, "Input/output error"},
      {"import.staging/state.", ENOSPC, "No space left on device"},
      {"import.commit", EIO, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test_support::TempDir dir;
    app::AppStateHandle state = app::AppState::create(dir.path());
    ImportRun seeded;
    rt::testing::run(import_into(state, document(3), &seeded));
    ASSERT_TRUE(*seeded.answer);
    ASSERT_EQ(seeded.total, 3u);
    const stdfs::path core = dir.path() / "tenants" / "team_01";
    // Taken after the seeding import, so it includes whatever a successful import leaves in the
    // directory.
    const std::map<std::string, std::string> before = tree_of(core);

    ImportRun failed;
    {
      g_failing_path = c.path;
      g_failing_error = c.error;
      fs::detail::SystemCalls calls = fs::detail::real_system_calls();
      calls.write = &failing_write;
      fs::testing::ScopedSystemCalls failing(calls);
      // The document must be large enough to need a third twig file, or the case for twig_000002
      // would never fail.
      rt::testing::run(import_into(state, document(5000), &failed));
      g_failing_path = nullptr;
    }
    ASSERT_FALSE(*failed.answer);
    EXPECT_EQ(failed.answer->error().kind, ErrorKind::kIo);
    EXPECT_NE(failed.answer->error().text.find(c.text), std::string::npos)
        << failed.answer->error().text;
    EXPECT_EQ(tree_of(core), before);
    EXPECT_EQ(failed.total, 3u);
    EXPECT_EQ(failed.window, 3u);

    ImportRun next;
    rt::testing::run(import_into(state, document(5000), &next));
    ASSERT_TRUE(*next.answer) << next.answer->error().text;
    // 5000 and not 5003: an import replaces the core's messages instead of adding to them.
    EXPECT_EQ(next.total, 5000u);
    EXPECT_FALSE(stdfs::exists(core / "import.staging"));
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
