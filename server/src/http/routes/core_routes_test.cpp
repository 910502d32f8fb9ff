/*
 * Provokes a disk failure inside core_delete and checks that it arrives as the error of the
 * Result, with text and kind intact, instead of as a response. The coroutine makes a core with one
 * session, puts a regular file where its archive directory belongs and calls the route; the test
 * runs it on a fresh temporary directory.
 */
#include "http/routes/core_routes.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/routes/write_testing.hpp"
#include "rt/testing.hpp"
#include "tenant/core.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace stdfs = std::filesystem;

boost::asio::awaitable<Result<message::Response>> delete_with_archive_blocked(
    app::AppStateHandle state) {
  tenant::CoreHandle handle = co_await routes::write_testing::core_with_sessions(
      state, "team_01", routes::write_testing::ids("s1"));
  if (!handle) co_return fail("the core was not made");
  // A file where the archive directory goes: no archive directory can be made for the state.
  const stdfs::path archive = tenant::core_paths(state->base_dir, "team_01").archive;
  std::error_code ignored;
  // Clears the path so that the stream can create a file there. The error_code overload does not
  // throw, and a missing path is no error to it.
  stdfs::remove_all(archive, ignored);
  std::ofstream(archive) << "a file";
  message::RouteInput input{.state = state, .core_id = "team_01"};
  Result<message::Response> answer = co_await core_delete(std::move(input));
  co_return answer;
}

TEST(CoreRoutesTest, ADeletionThatFailsOnTheDiskIsTheRouterFailureWithItsIoKind) {
  routes::write_testing::TempDir dir;
  const Result<message::Response> answer =
      rt::testing::run(delete_with_archive_blocked(app::AppState::create(dir.path())));
  ASSERT_FALSE(answer) << answer->body;
  const stdfs::path archive = tenant::core_paths(dir.path(), "team_01").archive;
  EXPECT_EQ(answer.error().text, "ensure_dir " + archive.string() + ": Not a directory");
  EXPECT_EQ(answer.error().kind, ErrorKind::kIo);
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
