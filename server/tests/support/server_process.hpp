#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing.hpp"

// The real velk-core binary as a child process for end-to-end tests: a temporary data directory,
// a controlled environment, standard output and standard error captured, and a clean stop.
namespace velk::testing {

namespace stdfs = std::filesystem;

using test_support::TempDir;

// A loopback TCP port held for the life of the object, for a test about the port a server is
// given: bound with SO_REUSEADDR but never listening, so that the system hands it to no one
// else while a server given it (which binds with SO_REUSEADDR too) can still listen on it.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  // 0 when no port could be bound.
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct ServerOptions {
  std::vector<std::string> args = {};  // after the program path
  // Variables for the child. Every VELK_ variable and SPDLOG_LEVEL of the test's own
  // environment is removed first; a nullopt value leaves the variable unset. VELK_PORT (0: the
  // system picks a free port, read back from the listening line) and VELK_BASE_DIR (the
  // fixture's data directory) are set unless given here.
  std::map<std::string, std::optional<std::string>> env = {};
  // The child's working directory; the test's own when absent.
  std::optional<stdfs::path> cwd = {};
  // RLIMIT_NOFILE for the child, soft and hard alike; the test's own when absent.
  std::optional<std::uint64_t> open_file_limit = {};
};

class ServerProcess {
 public:
  // Starts the binary; check started().
  explicit ServerProcess(ServerOptions options = {});
  // Kills the child when it still runs (SIGKILL) and waits for it.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // The port of the server's listening line; 0 until that line has been logged (see
  // wait_until_serving()).
  [[nodiscard]] std::uint16_t port() const;
  // VELK_BASE_DIR as given to the child (the default one lies inside a TempDir).
  [[nodiscard]] const stdfs::path& data_dir() const { return data_dir_; }

  // Waits until a line of standard error contains `text` (true) or the child has ended or the
  // deadline has passed (false).
  bool wait_for_log(std::string_view text,
                    std::chrono::seconds deadline = std::chrono::seconds(60));
  // Waits until the server has logged its listening line, whose port port() then gives.
  bool wait_until_serving(std::chrono::seconds deadline = std::chrono::seconds(60));

  [[nodiscard]] std::string stderr_text() const;
  [[nodiscard]] std::string stdout_text() const;
  // The lines of standard error with the logger's time stamp, level and target removed.
  [[nodiscard]] std::vector<std::string> log_messages() const;

  void send_signal(int signal);
  // The exit code once the child has ended, or nullopt at the deadline (the child keeps
  // running). A child ended by a signal gives 128 + the signal number.
  std::optional<int> wait_exit(std::chrono::seconds deadline = std::chrono::seconds(60));

 private:
  void drain();

  TempDir temp_;
  stdfs::path data_dir_;
  mutable std::uint16_t port_ = 0;  // under mutex_
  int pid_ = -1;
  std::optional<int> exit_code_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace velk::testing
