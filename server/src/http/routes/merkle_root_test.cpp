/*
 * Drives handle_merkle_root against a loaded core and compares the whole JSON body, then looks at
 * what the call left in the core record and in state.json. Most tests plant values in the record
 * through core() first, so the answer tells a recomputed root from a kept one. The in-flight and
 * failure tests expect the old values with dirty set and no file written; the last test lets a
 * competing writer change the file or the core during the call.
 */
#include "http/routes/merkle_root.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing.hpp"
#include "base/log.hpp"
#include "base/testing.hpp"
#include "http/message/testing.hpp"
#include "http/routes/message_names.hpp"
#include "maintenance/state_write_testing.hpp"
#include "merkle/merkle.hpp"
#include "rt/testing.hpp"
#include "state/tenant_state.hpp"
#include "tenant/registry.hpp"
#include "twig/twig.hpp"

namespace velk::http::routes {
namespace VELK_TEST_UNIT {

namespace stdfs = std::filesystem;
using message::testing::call_route;
using rt::testing::run;
using test_support::TempDir;

constexpr std::string_view kCore = "team_01";

class MerkleRootTest : public app::testing::LoadedCoreTest {
 protected:
  stdfs::path state_file() const { return paths().root / "state.json"; }
  // Expects 200 even when the recomputation is held back or fails, because the handler then still
  // has the stored root and reports the state through "dirty".
  std::string answer() {
    const Response response = run(call_route(&handle_merkle_root, app_, std::string(kCore)));
    EXPECT_EQ(response.status, 200);
    return response.body;
  }
};

TEST_F(MerkleRootTest, AFreshCoreGetsTheEmptyInputRootStoredAndWritten) {
  EXPECT_EQ(answer(), R"({"dirty":false,"leafCount":0,"merkleRoot":")" +
                          std::string(merkle::kEmptyRoot) + R"("})");
  // Reading the file back shows that the root was persisted as well as answered.
  Result<state::LoadedState> stored = state::read_state_file(state_file());
  ASSERT_TRUE(stored.has_value()) << stored.error().text;
  ASSERT_TRUE(stored->state.has_value()) << stored->damage;
  EXPECT_EQ(stored->state->merkle_root, std::optional<std::string>(merkle::kEmptyRoot));
  EXPECT_FALSE(stored->state->merkle_dirty);
}

TEST_F(MerkleRootTest, TheRootOverTheTwigLinesIsStoredWithItsLeafCount) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const stdfs::path twig = twig::file_path(tenant::core_paths(dir_.path(), kCore).twigs, 0);
  std::ofstream(twig, std::ios::binary) << R"({"entryHash":")" << a << "\"}\n"
                                        << R"({"entryHash":")" << b << "\"}\n";
  // The expected root comes from the same frontier type, fed in file order, so this checks which
  // hashes the route takes and their order, not the hashing itself.
  merkle::MerkleFrontier frontier;
  frontier.push(a);
  frontier.push(b);

  EXPECT_EQ(answer(), R"({"dirty":false,"leafCount":2,"merkleRoot":")" + frontier.root() + R"("})");
  EXPECT_EQ(core().state.twig_merkle_cache.size(), 1u);
}

TEST_F(MerkleRootTest, AWriteInFlightKeepsTheStoredRootAndTheDirtyMark) {
  // The core has no twig entries, so a root of 64 times 'c' and a count of 5 can only be the
  // planted values coming back unchanged.
  core().state.merkle_root = std::string(64, 'c');
  core().state.merkle_leaf_count = 5;
  core().writes.inflight_writes = 1;

  EXPECT_EQ(answer(),
            R"({"dirty":true,"leafCount":5,"merkleRoot":")" + std::string(64, 'c') + R"("})");
  EXPECT_TRUE(core().state.merkle_dirty);
  EXPECT_FALSE(stdfs::exists(state_file()));

  // With no write in flight the same call recomputes: the count goes from 5 to 0 and the planted
  // root gives way to the empty one.
  core().writes.inflight_writes = 0;
  EXPECT_EQ(answer(), R"({"dirty":false,"leafCount":0,"merkleRoot":")" +
                          std::string(merkle::kEmptyRoot) + R"("})");
}

TEST_F(MerkleRootTest, AFailedRecomputationKeepsThePreviousRootAndDirtyMarkAndLogs) {
  core().state.merkle_root = std::string(64, 'd');
  core().state.merkle_leaf_count = 3;
  const log::Capture log;
  std::string body;
  {
    // The fault is limited to this block, so it covers the route call and is gone before the
    // checks below.
    const rt::testing::ScopedBlockingFault fault("pool gone");
    body = answer();
  }
  EXPECT_EQ(body, R"({"dirty":true,"leafCount":3,"merkleRoot":")" + std::string(64, 'd') + R"("})");
  bool logged = false;
  for (const log::CapturedLine& line : log.lines()) {
    logged = logged || line.text.starts_with("[merkle-recompute] Recompute failed for ");
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(stdfs::exists(state_file()));
}

// Another writer replaces "state.json" and changes the core while the recomputed state's bytes
// wait in their temporary file: the older copy must not land after the newer bytes.
TEST_F(MerkleRootTest, TheRecomputedStateReplacesTheFileOnlyWhileTheCoreIsUnchanged) {
  maintenance::testing::ScopedNewerWriter newer(state_file().parent_path());
  for (const maintenance::testing::NewerWriterCase& c : maintenance::testing::kNewerWriterCases) {
    SCOPED_TRACE(c.name);
    maintenance::testing::start_case(core(), state_file());
    newer.set(c.change);
    // The answer is the same in each case: the caller gets the recomputed root even where the
    // newer file is kept.
    EXPECT_EQ(answer(), R"({"dirty":false,"leafCount":0,"merkleRoot":")" +
                            std::string(merkle::kEmptyRoot) + R"("})");

    if (c.replaced) {
      Result<state::LoadedState> stored = state::read_state_file(state_file());
      ASSERT_TRUE(stored.has_value()) << stored.error().text;
      ASSERT_TRUE(stored->state.has_value()) << stored->damage;
      EXPECT_EQ(stored->state->merkle_root, std::optional<std::string>(merkle::kEmptyRoot));
    } else {
      std::stringstream bytes;
      bytes << std::ifstream(state_file(), std::ios::binary).rdbuf();
      EXPECT_EQ(bytes.str(), maintenance::testing::kNewerState)
          << "an older copy replaced a newer state file";
    }
    EXPECT_EQ(core().state_dirty, c.marked_dirty);
    const std::vector<std::string> left =
        maintenance::testing::state_temp_files(state_file().parent_path());
    // front() is evaluated only when the expectation fails, which means the list has an element.
    EXPECT_TRUE(left.empty()) << "temporary file left: " << left.front();
  }
  core().writes.evicted = false;
  core().deleted = false;
}

}  // namespace VELK_TEST_UNIT
}  // namespace velk::http::routes
