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

// The real velk-core binary as a child process for end-to-end tests: a temporary data directory,
// a controlled environment, standard output and standard error captured, and a clean stop.
namespace velk::testing {

namespace stdfs = std::filesystem;

// A directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then closed).
[[nodiscard]] std::uint16_t free_port();

struct ServerOptions {
  std::vector<std::string> args = {};  // after the program path
  // Variables for the child. Every VELK_ variable and SPDLOG_LEVEL of the test's own
  // environment is removed first; a nullopt value leaves the variable unset. VELK_PORT (a free
  // port) and VELK_BASE_DIR (the fixture's data directory) are set unless given here.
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
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // VELK_BASE_DIR as given to the child (the default one lies inside a TempDir).
  [[nodiscard]] const stdfs::path& data_dir() const { return data_dir_; }

  // Waits until a line of standard error contains `text` (true) or the child has ended or the
  // deadline has passed (false).
  bool wait_for_log(std::string_view text,
                    std::chrono::seconds deadline = std::chrono::seconds(60));
  // Waits until the server has logged its listening line.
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
  std::uint16_t port_ = 0;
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
