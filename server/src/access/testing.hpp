#pragma once

// Helpers for the access module's tests. Test code only.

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
#include <sys/stat.h>
#include <unistd.h>

#include "access/principal.hpp"
#include "base/testing.hpp"
#include "rt/testing.hpp"

namespace velk::access::testing {

using test_support::TempDir;

// Runs one operation to completion on a fresh multi-threaded runtime.
using rt::testing::run;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The permission bits of `path`, or -1 when it cannot be queried.
inline int mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The owner, who may act on every session.
inline Principal owner() { return Principal{Principal::Owner{}}; }

// An active agent key with read and write permission, limited to `session`.
inline Principal scoped_to(std::string session) {
  AgentBinding binding;
  binding.key_id = "ak-0000000000000001";
  binding.agent_id = "bot";
  binding.permissions = {"read", "write"};
  binding.allowed_sessions = std::vector<std::string>{std::move(session)};
  binding.status = "active";
  return Principal{Principal::Agent{binding}};
}

}  // namespace velk::access::testing
