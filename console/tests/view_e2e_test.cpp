// The status view as an operator sees it: dorn-ctl without a subcommand in a detached tmux
// session of a fixed size, keys sent with send-keys and the screen read with capture-pane.

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing.hpp"
#include "support/console_process.hpp"
#include "support/server_process.hpp"

namespace dorn_ctl::testing {
namespace {

using velk::test_support::TempDir;

constexpr const char* kTmux = "/usr/bin/tmux";
constexpr const char* kHelp =
    "r:refresh  1/2:panel  q/Esc/Ctrl+C:quit   (dorn-ctl — transport only, kernel enforces)";

std::atomic<int> g_sessions{0};

// A tmux server of its own (-L) running one detached session of `cols` x `rows` whose shell
// prints a marker, runs the console (its process id written to a file), prints its exit code and
// stays. Killed when the object goes, whatever the test's outcome.
class TmuxConsole {
 public:
  TmuxConsole(Env env, int cols = 100, int rows = 30)
      : socket_("dorn-ctl-test-" + std::to_string(::getpid()) + "-" + std::to_string(++g_sessions)),
        env_(std::move(env)) {
    env_["HOME"] = home_.path().string();
    env_["LC_ALL"] = "C.UTF-8";
    const std::string pid_file = (home_.path() / "pid").string();
    const std::string script = "echo primary-marker; sh -c 'echo $$ > \"$1\"; exec \"$0\"' '" +
                               std::string(console_binary()) + "' '" + pid_file +
                               "'; echo \"dorn-ctl exit=$?\"; exec sleep 600";
    started_ = tmux({"-f", "/dev/null", "new-session", "-d", "-s", "view", "-x",
                     std::to_string(cols), "-y", std::to_string(rows), script})
                   .exit_code == 0;
  }
  ~TmuxConsole() { (void)tmux({"kill-server"}); }
  TmuxConsole(const TmuxConsole&) = delete;
  TmuxConsole& operator=(const TmuxConsole&) = delete;

  [[nodiscard]] bool started() const { return started_; }

  RunResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-u", "-L", socket_});
    return run_console(kTmux, args, env_, std::chrono::seconds(20));
  }

  [[nodiscard]] std::string screen() const {
    return tmux({"capture-pane", "-p", "-t", "view"}).out;
  }

  void keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys", "-t", "view"};
    args.insert(args.end(), keys.begin(), keys.end());
    (void)tmux(args);
  }

  // Polls the screen until `ok` holds for it or the deadline passes; the last screen is kept for
  // the failure message.
  bool wait(const std::function<bool(const std::string&)>& ok,
            std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      last_ = screen();
      if (ok(last_)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool wait_for(const std::string& text) {
    return wait([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  [[nodiscard]] const std::string& last() const { return last_; }

  // The console's process id, once the shell has written it.
  [[nodiscard]] pid_t console_pid() const {
    std::ifstream in(home_.path() / "pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

 private:
  TempDir home_;
  std::string socket_;
  Env env_;
  bool started_ = false;
  std::string last_;
};

bool contains(const std::string& s, const std::string& text) {
  return s.find(text) != std::string::npos;
}

// The screen after the console ended: its exit line, the shell's earlier output back on the
// primary screen, and nothing of the view left.
void expect_primary_screen_after_exit(TmuxConsole& view, int exit_code) {
  const std::string line = "dorn-ctl exit=" + std::to_string(exit_code);
  EXPECT_TRUE(view.wait_for(line)) << view.last();
  EXPECT_TRUE(contains(view.last(), "primary-marker")) << view.last();
  EXPECT_FALSE(contains(view.last(), "Kernel")) << view.last();
  EXPECT_FALSE(contains(view.last(), "r:refresh")) << view.last();
}

TEST(StatusViewTest, ShowsOfflineAndTheHelpLineWhileTheServerIsDown) {
  velk::testing::ReservedPort closed;
  TmuxConsole view({{"DORN_CTL_PORT", std::to_string(closed.port())}});
  ASSERT_TRUE(view.started());
  ASSERT_TRUE(view.wait_for("offline")) << view.last();
  const std::string s = view.last();
  EXPECT_TRUE(contains(s, "┌Kernel─")) << s;
  EXPECT_TRUE(contains(s, "┌Help─")) << s;
  EXPECT_TRUE(contains(s, "│" + std::string(kHelp))) << s;
  EXPECT_FALSE(contains(s, "primary-marker")) << "the view is on the alternate screen\n" << s;
  view.keys({"q"});
  expect_primary_screen_after_exit(view, 0);
}

TEST(StatusViewTest, ShowsTheHealthAnswerAndFollowsSelectionResizeAndQuitKeys) {
  const std::string token(64, 'c');
  velk::testing::ServerProcess server({.env = {{"VELK_INTERNAL_TOKEN", token}}});
  ASSERT_TRUE(server.wait_until_serving());
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port());
  TmuxConsole view({{"DORN_CTL_PORT", std::to_string(server.port())}, {"DORN_CTL_TOKEN", token}},
                   100, 30);
  ASSERT_TRUE(view.started());
  ASSERT_TRUE(view.wait_for("status:      ok")) << view.last();
  const std::string s = view.last();
  EXPECT_TRUE(contains(s, "│service:     ")) << s;
  EXPECT_TRUE(contains(s, "│version:     ")) << s;
  EXPECT_TRUE(contains(s, "│endpoint:    " + endpoint)) << s;
  EXPECT_FALSE(contains(s, "offline")) << s;

  view.keys({"2"});
  EXPECT_TRUE(view.wait_for("┌► Kernel")) << view.last();
  view.keys({"1"});
  EXPECT_TRUE(view.wait([](const std::string& s) {
    return contains(s, "┌Kernel") && !contains(s, "► Kernel");
  })) << view.last();

  // "Q" and Ctrl+Z do not quit: the view still takes the next key.
  view.keys({"Q"});
  view.keys({"C-z"});
  view.keys({"2"});
  EXPECT_TRUE(view.wait_for("┌► Kernel")) << view.last();
  EXPECT_FALSE(contains(view.last(), "dorn-ctl exit=")) << view.last();

  // A resize redraws at once: the help panel's bottom border is the new last row, as wide as the
  // new screen.
  (void)view.tmux({"resize-window", "-t", "view", "-x", "60", "-y", "12"});
  EXPECT_TRUE(view.wait([](const std::string& s) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < s.size()) {
      const std::size_t end = s.find('\n', pos);
      lines.push_back(s.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines.size() == 12 && lines[11].starts_with("└") && lines[9].starts_with("┌Help") &&
           lines[11] == "└" + [] {
             std::string h;
             for (int i = 0; i < 58; ++i) h += "─";
             return h;
           }() + "┘";
  })) << view.last();
  view.keys({"q"});
  expect_primary_screen_after_exit(view, 0);
}

TEST(StatusViewTest, EachQuitKeyEndsTheViewWithExitZeroAndThePrimaryScreenBack) {
  velk::testing::ReservedPort closed;
  for (const char* key : {"q", "Escape", "C-c", "M-q"}) {
    SCOPED_TRACE(key);
    TmuxConsole view({{"DORN_CTL_PORT", std::to_string(closed.port())}});
    ASSERT_TRUE(view.started());
    ASSERT_TRUE(view.wait_for("offline")) << view.last();
    view.keys({key});
    expect_primary_screen_after_exit(view, 0);
  }
}

TEST(StatusViewTest, SigtermRestoresTheTerminalBeforeTheProcessEnds) {
  velk::testing::ReservedPort closed;
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TmuxConsole view({{"DORN_CTL_PORT", std::to_string(closed.port())}});
    ASSERT_TRUE(view.started());
    ASSERT_TRUE(view.wait_for("offline")) << view.last();
    const pid_t pid = view.console_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    expect_primary_screen_after_exit(view, 128 + sig);
  }
}

TEST(StatusViewTest, WithoutATerminalTheViewDoesNotStart) {
  TempDir home;
  const RunResult r = run_console(console_binary(), {}, {{"HOME", home.path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tui: stdin is not a terminal\n");
  const RunResult json =
      run_console(console_binary(), {"--json"}, {{"HOME", home.path().string()}});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.err, "tui: stdin is not a terminal\n");
}

}  // namespace
}  // namespace dorn_ctl::testing
