#pragma once

// A fixture for tests of code above the application state. Test code only.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "base/testing.hpp"
#include "rt/testing.hpp"
#include "tenant/registry.hpp"
#include "twig/twig.hpp"

namespace velk::app::testing {

// Writes `text` as the whole first twig file of core `core_id` under `data_dir`.
inline void write_twig(const std::filesystem::path& data_dir, std::string_view core_id,
                       std::string_view text) {
  const std::filesystem::path path =
      twig::file_path(tenant::core_paths(data_dir, core_id).twigs, 0);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An application state over a fresh temporary data directory, with core kCore loaded (and so
// resident) before each test.
class LoadedCoreTest : public ::testing::Test {
 public:
  static constexpr std::string_view kCore = "team_01";

 protected:
  void SetUp() override {
    Result<tenant::CoreHandle> loaded =
        rt::testing::run(tenant::get_or_load_core(app_->tenants, std::string(kCore)));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    handle_ = *loaded;
  }
  // The core's record, for a test that runs no task at the moment.
  tenant::Core& core() {
    std::optional<tenant::CoreLock::WriteGuard> guard = handle_->try_write();
    EXPECT_TRUE(guard.has_value());
    return **guard;
  }
  [[nodiscard]] tenant::CorePaths paths() const { return tenant::core_paths(dir_.path(), kCore); }
  // Writes `text` as the core's first twig file, whole.
  void put_twig(std::string_view text) const { write_twig(dir_.path(), kCore, text); }

  test_support::TempDir dir_;
  AppStateHandle app_ = AppState::create(dir_.path());
  tenant::CoreHandle handle_;
};

}  // namespace velk::app::testing
