#include "app/app_state.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing.hpp"

namespace velk::app {
namespace {

using test_support::TempDir;

TEST(AppStateTest, CreatesTheDataDirectoryAndKeepsOneDataDirectoryEverywhere) {
  TempDir dir;
  const stdfs::path base = dir.path() / "a" / "b" / "data";
  const std::shared_ptr<AppState> state = AppState::create(base);
  EXPECT_TRUE(stdfs::is_directory(base));
  EXPECT_EQ(state->base_dir, base);
  EXPECT_EQ(state->runtime_store->path, base / "kernel-runtime-config.json");
  std::optional<tenant::Registry::ReadGuard> registry = state->tenants->try_read();
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ((*registry)->data_dir, base);
  EXPECT_TRUE((*registry)->cores.empty());
  EXPECT_TRUE((*registry)->load_locks.empty());
  EXPECT_NE((*registry)->loader, nullptr);
  EXPECT_EQ(state->shutdown->waiting(), 0u);
  EXPECT_FALSE(stdfs::exists(base / "kernel-runtime-config.json"));
}

TEST(AppStateTest, EmptyDataDirectoryPutsTheSettingsFileInTheWorkingDirectory) {
  const std::shared_ptr<AppState> state = AppState::create("");
  EXPECT_EQ(state->runtime_store->path, stdfs::path("kernel-runtime-config.json"));
}

TEST(AppStateTest, DataDirectoryThatIsAFileIsIgnored) {
  TempDir dir;
  const stdfs::path base = dir.path() / "data";
  std::ofstream(base) << "not a directory";
  const std::shared_ptr<AppState> state = AppState::create(base);
  EXPECT_EQ(state->base_dir, base);
  EXPECT_TRUE(stdfs::is_regular_file(base));
}

}  // namespace
}  // namespace velk::app
