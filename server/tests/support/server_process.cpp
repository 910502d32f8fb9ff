/*
 * Runs the server binary as a child process and collects its two output streams. The constructor
 * prepares arguments and environment, forks, and starts a thread in drain(), which appends to out_
 * and err_ under mutex_ and sets eof_ once reading has ended. The waiting methods poll that text,
 * and the port is taken from the listening line in err_. The child is reaped in wait_exit() or the
 * destructor; a set exit_code_ means it is gone, so its pid gets no further signal.
 */
#include "support/server_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velk::testing {
namespace {

using Clock = std::chrono::steady_clock;

// This has to match the server's log text exactly; otherwise the port stays 0 and
// wait_until_serving() fails.
constexpr std::string_view kListeningLine = "[server] Velk Core listening on http://";

bool removed_from_child(std::string_view entry) {
  return entry.starts_with("VELK_") || entry.starts_with("SPDLOG_LEVEL=");
}

// The port at the end of the first complete listening line of `log` ("...http://host:port"),
// or 0.
std::uint16_t listening_port(std::string_view log) {
  const std::size_t start = log.find(kListeningLine);
  if (start == std::string_view::npos) return 0;
  const std::size_t end = log.find('\n', start);
  // Without the line break the port may have arrived only in part, such as "80" of "8080".
  if (end == std::string_view::npos) return 0;
  const std::string_view address = log.substr(start, end - start);
  // The last colon is the one before the port; the scheme has one too, and an IPv6 host has
  // several.
  const std::size_t colon = address.rfind(':');
  unsigned long port = 0;
  for (const char c : address.substr(colon + 1)) {
    // Checking the range before each multiplication keeps the number from overflowing, however
    // many digits follow. The last digit is covered by the check at the return.
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

ReservedPort::ReservedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // SO_REUSEADDR has to be set before bind(). The address has port 0, so the system picks a port
  // and getsockname() reads it back; if a step fails, port_ stays 0.
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

ServerProcess::ServerProcess(ServerOptions options) {
  data_dir_ = temp_.path() / "data";
  // The test is for the name, not for a value, so a caller's nullopt is kept and leaves the
  // variable unset.
  if (!options.env.contains("VELK_PORT")) options.env["VELK_PORT"] = "0";
  if (!options.env.contains("VELK_BASE_DIR")) options.env["VELK_BASE_DIR"] = data_dir_.string();
  if (const auto& dir = options.env["VELK_BASE_DIR"]) data_dir_ = *dir;

  // Everything the child needs is built before the fork: the child may only exec.
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!removed_from_child(*entry)) env_text.emplace_back(*entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  // The pointers are taken only once env_text is complete, as its growth would move the strings.
  // The same holds for arg_text and argv below.
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{VELK_CORE_BINARY};
  arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();

  int out_pipe[2];
  int err_pipe[2];
  // With O_CLOEXEC the child keeps only the copies made by dup2(), and a server started later does
  // not inherit these pipe ends and hold them open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  // Another thread may have held a lock, such as the allocator's, at the fork, so the child makes
  // plain system calls only. A failed step ends it with 125, 126 or 127, which wait_exit() then
  // reports.
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (options.open_file_limit) {
      const rlimit limit{*options.open_file_limit, *options.open_file_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by now in either case; left open, they would keep drain()
  // from ever seeing the end of the output.
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return;
  }
  pid_ = pid;
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // The thread starts last because drain() reads both descriptors without a lock.
  reader_ = std::thread([this] { drain(); });
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The join comes before the descriptors are closed, since drain() may still be polling them.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void ServerProcess::drain() {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open = 2;
  char chunk[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        // poll() skips a negative descriptor, so the stream that is still open can be waited for
        // alone.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::lock_guard lock(mutex_);
  // This is set after the last append, so a reader that sees it under the lock has the complete
  // text.
  eof_ = true;
}

bool ServerProcess::wait_for_log(std::string_view text, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    {
      std::lock_guard lock(mutex_);
      // The text is searched before eof_ is checked, so a line logged just before the child ended
      // is still found.
      if (err_.find(text) != std::string::npos) return true;
      if (eof_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool ServerProcess::wait_until_serving(std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    {
      std::lock_guard lock(mutex_);
      if (port_ == 0) port_ = listening_port(err_);
      if (port_ != 0) return true;
      if (eof_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::uint16_t ServerProcess::port() const {
  std::lock_guard lock(mutex_);
  if (port_ == 0) port_ = listening_port(err_);
  return port_;
}

std::string ServerProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::string ServerProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::vector<std::string> ServerProcess::log_messages() const {
  std::vector<std::string> messages;
  const std::string text = stderr_text();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // "[time] [target] [level] message"
    std::size_t cut = 0;
    // Each round moves past one "] ": "[t] [server] [info] ready" becomes "ready". A line with
    // fewer than three of them is kept whole.
    for (int i = 0; i < 3 && cut != std::string_view::npos; ++i) {
      cut = line.find("] ", cut);
      if (cut != std::string_view::npos) cut += 2;
    }
    messages.emplace_back(cut == std::string_view::npos ? line : line.substr(cut));
    start = end + 1;
  }
  return messages;
}

void ServerProcess::send_signal(int signal) {
  if (pid_ > 0 && !exit_code_) ::kill(pid_, signal);
}

std::optional<int> ServerProcess::wait_exit(std::chrono::seconds deadline) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  const auto until = Clock::now() + deadline;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child ended by SIGKILL, signal 9, gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Joining the reader here makes the captured output complete by the time the exit code is
      // returned.
      if (reader_.joinable()) reader_.join();
      return exit_code_;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velk::testing
