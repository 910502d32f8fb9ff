/*
 * Starts a console binary as a child process under a rebuilt environment and collects its exit
 * code and both output streams. The environment and argument arrays are built before the fork, so
 * the child only redirects its descriptors and calls execve. The parent drains both pipes through
 * one poll loop until each reaches its end or the deadline passes, and only then reaps the child
 * and turns its wait status into an exit code.
 */
#include "support/console_process.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dorn_ctl::testing {

std::vector<std::string> console_env(const Env& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (name == "HOME" || name == "USERPROFILE" || name == "VELK_INTERNAL_TOKEN" ||
        name.starts_with("DORN_CTL_")) {
      continue;
    }
    vars[name] = entry.substr(eq + 1);
  }
  // Overrides come last, so they can bring back a name filtered out above. The map keeps one entry
  // per name, which leaves no duplicates in the result.
  for (const auto& [name, value] : overrides) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

RunResult run_console(const std::string& binary, const std::vector<std::string>& args,
                      const Env& overrides, std::chrono::seconds deadline) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  // The copies that dup2 makes on 1 and 2 lose O_CLOEXEC while the originals close at execve. A
  // write end left open elsewhere would keep the reads below from reaching the end of the stream.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  std::vector<std::string> env = console_env(overrides);
  std::vector<char*> envp;
  // These pointers refer into the strings of `env`, which must stay unchanged until execve has
  // used them; the same holds for `argv_text` below.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // When execve fails, the child leaves with 127, so a binary that cannot be started shows up as
    // that exit code.
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const auto end = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A failed poll, for example one interrupted by a signal, retries with the time left worked
    // out anew. A timeout returns 0 with no events, and the next pass kills the child.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A finished stream has fd -1, which poll ignores. Any event leads to a read, so a bare
      // hang-up is also seen as the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A timeout reports -1 rather than the 137 (128 + 9) that its own SIGKILL would give.
  if (killed) {
    result.exit_code = -1;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

const char* console_binary() { return DORN_CTL_BINARY; }
const char* release_console_binary() { return DORN_CTL_RELEASE_BINARY; }

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace dorn_ctl::testing
