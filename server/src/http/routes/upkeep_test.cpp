#include "http/routes/upkeep.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/testing.hpp"
#include "http/message/testing.hpp"
#include "rt/testing.hpp"
#include "tenant/registry.hpp"
#include "wal/testing.hpp"
#include "wal/wal.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace stdfs = std::filesystem;
using message::testing::call_route;
using rt::testing::run;

constexpr std::string_view kCore = "team_01";

class WalRouteTest : public app::testing::LoadedCoreTest {
 protected:
  [[nodiscard]] stdfs::path wal_dir() const { return paths().wal; }
  Response answer(message::RouteHandler route) {
    return run(call_route(route, app_, std::string(kCore)));
  }
};

// The segments go once the replay is on disk; when they cannot, the answer stays the same, one
// warning says so, and the segment stays for the next load. The status counts whatever starts
// like a segment's name, a stray file included.
TEST_F(WalRouteTest, AReplayWhoseClearFailsAnswersTheSameAndLeavesOneWarning) {
  stdfs::create_directories(wal_dir());
  std::ofstream(wal_dir() / "wal_notes.txt") << "not a segment\n";
  std::ofstream(wal_dir() / "notes.txt") << "not a segment either\n";
  struct Case {
    const char* name;
    const char* fault;  // nullptr: the clear succeeds
    std::vector<std::string> warnings;
    std::uint64_t files_after;
  };
  const Case cases[] = {
      {"cleared", nullptr, {}, 1},
      {"clear fails",
       "Input/output error",
       {"[Velk] WAL clear after replay failed for team_01: Input/output error"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(wal::append_entry(wal_dir(), "session_start", "s1", "{}")));
    const log::Capture log;
    Response replayed;
    {
      std::optional<wal::testing::ScopedClearSegmentsFault> fault;
      if (c.fault != nullptr) fault.emplace(c.fault);
      replayed = answer(&handle_wal_replay);
    }
    EXPECT_EQ(replayed.status, 200);
    EXPECT_EQ(replayed.body, R"({"replayed":1,"success":true})");
    std::vector<std::string> warnings;
    for (const log::CapturedLine& line : log.lines()) {
      if (line.level == spdlog::level::warn) {
        EXPECT_EQ(line.logger, "velk_core::http::router");
        warnings.push_back(line.text);
      }
    }
    EXPECT_EQ(warnings, c.warnings);
    const json::Value status = json::parse(answer(&handle_wal_status).body).value_or(json::Value());
    EXPECT_EQ(status["files"], c.files_after) << status;
  }
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
