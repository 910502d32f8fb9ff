#pragma once

// Helpers for the tests of the handlers. Test code only.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/testing.hpp"
#include "http/message/http_message.hpp"
#include "http/message/testing.hpp"
#include "http/routes/message_names.hpp"
#include "message/hash.hpp"
#include "message/record.hpp"
#include "rt/runtime.hpp"
#include "rt/testing.hpp"
#include "tenant/core.hpp"
#include "tenant/registry.hpp"
#include "wal/wal.hpp"

namespace velk::http::routes::testing {

namespace stdfs = std::filesystem;

using test_support::TempDir;

// Runs one operation to completion on a fresh multi-threaded runtime.
using rt::testing::run;

// The route callers of the message model's test helpers, under the name the route tests use.
using message::testing::call_route;
using message::testing::principal_allowed;

inline std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The answer's body as a value (null when it is not JSON).
inline json::Value body_of(const Response& response) {
  return json::parse(response.body).value_or(json::Value());
}

// Every entry of the WAL segments of `wal_dir`, in replay order.
inline std::vector<wal::WalEntry> wal_entries(const stdfs::path& wal_dir) {
  std::vector<wal::WalEntry> entries;
  std::vector<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(wal_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (wal::is_segment_file(name)) names.push_back(name);
  }
  wal::sort_segments(names);
  for (const std::string& name : names) {
    const std::string text = read_file(wal_dir / name);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) {
        Result<wal::WalEntry> entry = wal::WalEntry::deserialize(text.substr(start, end - start));
        if (entry) entries.push_back(std::move(*entry));
      }
      start = end + 1;
    }
  }
  return entries;
}

// One message line of a twig file, with its real entry hash.
inline velk::message::TwigLine twig_line(std::string session_id, std::string content,
                                         std::uint64_t pos) {
  velk::message::TwigLine line;
  line.session_id = std::move(session_id);
  line.type = "user";
  line.timestamp = "2025-01-01T00:00:0" + std::to_string(pos % 10) + "+00:00";
  line.content = std::move(content);
  line.entry_hash =
      velk::message::entry_hash(line.session_id, line.type, line.content, line.timestamp);
  line.twig_pos = pos;
  return line;
}

// Writes twig 0 of core `core_id` below `data_dir` with `lines`, each LF-terminated.
inline void seed_twig(const stdfs::path& data_dir, std::string_view core_id,
                      const std::vector<velk::message::TwigLine>& lines) {
  std::string text;
  for (const velk::message::TwigLine& line : lines) text += line.to_json() + "\n";
  put_file(tenant::core_paths(data_dir, core_id).twigs / "twig_000000.jsonl", text);
}

// The core's handle when it is resident, else null.
inline boost::asio::awaitable<tenant::CoreHandle> resident(app::AppStateHandle state,
                                                           std::string core_id) {
  auto registry = co_await state->tenants->read();
  const auto it = registry->cores.find(core_id);
  co_return it == registry->cores.end() ? nullptr : it->second;
}

}  // namespace velk::http::routes::testing

// gtest's ASSERT_* return from the function, which a coroutine cannot do.
#ifndef VELK_CO_ASSERT_TRUE
#define VELK_CO_ASSERT_TRUE(cond)               \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "Expected true: " #cond; \
      co_return;                                \
    }                                           \
  } while (false)
#endif
