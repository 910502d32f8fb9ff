#pragma once

// Helpers for the background module's tests. Test code only.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "tenant/core.hpp"
#include "tenant/testing.hpp"
#include "wal/buffer.hpp"

namespace velk::maintenance::testing {

namespace stdfs = std::filesystem;

using tenant::testing::TempDir;

inline std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const stdfs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The names in `dir` that are WAL segment files ("wal_" ... ".jsonl"), sorted; none when the
// directory is missing.
inline std::vector<std::string> segment_names(const stdfs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("wal_") && name.ends_with(".jsonl")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "<success>", "<closed>" or the error text, so that one comparison shows what arrived.
inline std::string outcome_of(const std::optional<Status>& got) {
  if (!got) return "<closed>";
  return *got ? "<success>" : got->error().text;
}

// The texts this module logged (target velk_core::http::background), oldest first.
inline std::vector<std::string> background_lines(const log::Capture& capture) {
  std::vector<std::string> texts;
  for (const log::CapturedLine& line : capture.lines()) {
    if (line.logger == "velk_core::http::background") texts.push_back(line.text);
  }
  return texts;
}

// The level this module logged `text` at; `off` when it was not logged.
inline spdlog::level::level_enum level_of(const log::Capture& capture, std::string_view text) {
  for (const log::CapturedLine& line : capture.lines()) {
    if (line.logger == "velk_core::http::background" && line.text == text) return line.level;
  }
  return spdlog::level::off;
}

// The twig line a write of twig `twig_id`, position `pos` puts into its buffer.
inline std::string twig_line(std::uint64_t twig_id, std::uint64_t pos) {
  return R"({"twigId":)" + std::to_string(twig_id) + R"(,"twigPos":)" + std::to_string(pos) + "}";
}

// An application state in a temporary data directory, run on a runtime with one task thread.
class BackgroundTest : public ::testing::Test {
 public:
  void run(boost::asio::awaitable<void> body) { rt::testing::run(std::move(body), 1, 2); }

  [[nodiscard]] tenant::CorePaths paths(std::string_view id) const {
    return tenant::core_paths(state_->base_dir, id);
  }

  // One write of core `id` into its group-commit buffer, as the write paths queue it; the
  // core's twig directory is created first (a flush creates none).
  // `step`, when given, is the write's in-memory effect, applied by the flush that commits it.
  boost::asio::awaitable<wal::buffer::CommitReceiver> put(
      std::string id, std::uint64_t pos, std::shared_ptr<wal::buffer::CommitStep> step = nullptr) {
    const tenant::CorePaths where = paths(id);
    std::error_code ec;
    stdfs::create_directories(where.twigs, ec);
    const std::string line = twig_line(0, pos);
    wal::buffer::FlushDir dirs{where.wal, where.twigs};
    wal::buffer::WalItem item{"message", id + ":" + std::to_string(pos), line};
    wal::buffer::CommitReceiver rx = co_await wal::buffer::enqueue(
        state_->wal_buffers, id, std::move(dirs), std::move(item), 0, line, std::move(step));
    co_return rx;
  }

  // Makes core `id` resident as `prepare(core)` leaves a fresh one whose root, WAL and twig
  // directories exist. Call while no task holds the registry.
  template <class Prepare>
  tenant::CoreHandle add_core(const std::string& id, Prepare prepare) {
    tenant::Core core(state_->base_dir, id);
    std::error_code ec;
    stdfs::create_directories(core.paths.wal, ec);
    stdfs::create_directories(core.paths.twigs, ec);
    prepare(core);
    tenant::CoreHandle handle = tenant::make_core_handle(std::move(core));
    auto registry = state_->tenants->try_write();
    EXPECT_TRUE(registry.has_value());
    if (registry) (*registry)->cores.insert_or_assign(id, handle);
    return handle;
  }
  tenant::CoreHandle add_core(const std::string& id) {
    return add_core(id, [](tenant::Core&) {});
  }

  // Whether `id` is resident; call while no task holds the registry.
  [[nodiscard]] bool resident(const std::string& id) const {
    return state_->tenants->unlocked().cores.contains(id);
  }

  TempDir dir_;
  std::shared_ptr<app::AppState> state_ = app::AppState::create(dir_.path() / "data");
};

}  // namespace velk::maintenance::testing
