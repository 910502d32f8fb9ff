/*
 * Draws a status screen in the terminal and redraws it after a key or a half-second wait, until a
 * quit key, a signal or a drawing error ends the loop. run() opens the screen, installs a
 * terminate handler and two signal handlers, and undoes all of this at the end. A pass of its loop
 * fetches the health answer, paints it as text in two bordered blocks and waits for a key, which
 * classify_key turns into an action. The signal handler just stores a number for the loop to read,
 * and restore() keeps a flag so that the terminal is given back once.
 */
#include "tui/view.hpp"

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <curses.h>
#include <langinfo.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/text.hpp"

namespace dorn_ctl::tui {
namespace {

constexpr int kEsc = 27;
constexpr int kCtrlC = 3;
constexpr int kCtrlQ = 17;
// Three rows hold one line of help between two borders; the six rows below are the four labelled
// health lines and two borders.
constexpr int kHelpRows = 3;
constexpr int kMinKernelRows = 6;
constexpr int kWaitMs = 500;
constexpr int kEscDelayMs = 25;

// volatile sig_atomic_t is a type a signal handler may write; 0 means that no signal has arrived.
volatile std::sig_atomic_t g_signal = 0;
bool g_active = false;
std::terminate_handler g_previous_terminate = nullptr;

void on_signal(int sig) { g_signal = sig; }

// Gives the terminal back; true when the library reported no error.
bool restore() {
  // The flag is cleared before endwin, so a second call, from the terminate handler for instance,
  // does nothing and reports success.
  if (!g_active) return true;
  g_active = false;
  curs_set(1);
  return endwin() != ERR;
}

// The terminal comes back before the previous handler runs, so whatever that handler prints lands
// on the normal screen. abort() covers a missing handler or one that returns.
[[noreturn]] void restore_then_terminate() {
  restore();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

std::wstring wide(std::string_view text) {
  std::wstring out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A successful decode moves pos past the character; a byte that does not decode becomes "?"
    // and is skipped alone, so the loop advances either way.
    const std::optional<char32_t> cp = velk::text::decode_utf8(text, pos);
    if (!cp) {
      out += L'?';
      ++pos;
    } else {
      out += static_cast<wchar_t>(*cp);
    }
  }
  return out;
}

void put(int y, int x, std::string_view text, int max_cols) {
  if (max_cols <= 0 || y < 0 || y >= LINES) return;
  // Converting first makes the cut at max_cols fall between characters: a box line is three bytes
  // of UTF-8 but counts as one here.
  const std::wstring w = wide(text);
  mvaddnwstr(y, x, w.c_str(), std::min<int>(max_cols, static_cast<int>(w.size())));
}

// A block with single-line borders on all four sides and its title on the top border.
void draw_block(int top, int height, int width, std::string_view title,
                const std::vector<std::string>& lines) {
  if (height < 2 || width < 2) return;
  const int bottom = top + height - 1;
  std::string horizontal;
  for (int i = 0; i < width - 2; ++i) horizontal += "─";
  put(top, 0, "┌" + horizontal + "┐", width);
  for (int y = top + 1; y < bottom; ++y) {
    put(y, 0, "│", 1);
    put(y, width - 1, "│", 1);
  }
  put(bottom, 0, "└" + horizontal + "┘", width);
  // The title is written after the top border because it overwrites part of it, from column 1 up
  // to the right corner.
  put(top, 1, title, width - 2);
  for (std::size_t i = 0; i < lines.size() && top + 1 + static_cast<int>(i) < bottom; ++i) {
    put(top + 1 + static_cast<int>(i), 1, lines[i], width - 2);
  }
}

void draw(Panel selected, const Health& health, const KernelClient& client) {
  erase();
  const int rows = LINES;
  const int cols = COLS;
  // On 24 rows the kernel block gets 21 and the help block rows 21 to 23. On 7 rows the minimum of
  // 6 wins, the help block starts at row 6, and put() drops its rows below the screen.
  const int kernel_rows = std::max(rows - kHelpRows, kMinKernelRows);
  draw_block(0, kernel_rows, cols, kernel_title(selected), kernel_lines(health, client));
  draw_block(kernel_rows, kHelpRows, cols, "Help", {kHelpLine});
}

std::string text_field(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return "?";
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "?";
  return printable(it->get<std::string>());
}

}  // namespace

KeyAction classify_key(int key, std::optional<int> following) {
  if (key == kEsc) {
    if (!following || *following == 'q') return KeyAction::kQuit;
    return KeyAction::kRedraw;
  }
  if (key == 'q' || key == kCtrlQ || key == kCtrlC) return KeyAction::kQuit;
  if (key == '1') return KeyAction::kClearSelection;
  if (key == '2') return KeyAction::kSelectKernel;
  return KeyAction::kRedraw;
}

std::string kernel_title(Panel selected) {
  return selected == Panel::kKernel ? "► Kernel" : "Kernel";
}

std::vector<std::string> kernel_lines(const Health& health, const KernelClient& client) {
  if (!health) return {"offline"};
  return {"service:     " + text_field(*health, "service"),
          "version:     " + text_field(*health, "version"),
          "status:      " + text_field(*health, "status"),
          "endpoint:    " + printable(client.base_url)};
}

tl::expected<void, std::string> run(const KernelClient& client) {
  if (::isatty(STDIN_FILENO) == 0) return tl::unexpected(std::string("stdin is not a terminal"));
  if (::isatty(STDOUT_FILENO) == 0) return tl::unexpected(std::string("stdout is not a terminal"));
  // Box lines and the title's arrow need a UTF-8 character type; C.UTF-8 exists everywhere.
  if (std::setlocale(LC_CTYPE, "") == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  // newterm, not initscr: initscr ends the process itself when the terminal is unusable.
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (screen == nullptr) {
    const char* term = std::getenv("TERM");
    return tl::unexpected(
        "cannot open the terminal (TERM=" + std::string(term != nullptr ? term : "") + ")");
  }
  g_active = true;
  // A number left from an earlier run would end the loop before its first pass.
  g_signal = 0;
  g_previous_terminate = std::set_terminate(restore_then_terminate);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a signal must end the wait for a key so that the loop sees it.
  struct sigaction old_term {
  }, old_hup{};
  sigaction(SIGTERM, &action, &old_term);
  sigaction(SIGHUP, &action, &old_hup);

  // In raw mode Ctrl+C, Ctrl+Q and Ctrl+Z arrive as the codes 3, 17 and 26 instead of raising a
  // signal or steering the output, so classify_key gets to see them.
  raw();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  set_escdelay(kEscDelayMs);
  timeout(kWaitMs);

  Panel selected = Panel::kNone;
  tl::expected<void, std::string> result;
  while (g_signal == 0) {
    const Health health = kernel_health(client);
    // The health call may take a while; a signal that came during it ends the loop here, before
    // another draw and wait.
    if (g_signal != 0) break;
    draw(selected, health, client);
    if (refresh() == ERR) {
      result = tl::unexpected(std::string("drawing failed"));
      break;
    }
    const int key = getch();
    // ERR means that the wait ran out or was interrupted; both go back to the loop's test of
    // g_signal and a fresh health call.
    if (key == ERR) continue;
    std::optional<int> following;
    if (key == kEsc) {
      // Alt with a key arrives as Esc and the key's code right after it, so the second read must
      // not wait. nodelay and timeout set the same delay of the window, hence timeout() again
      // afterwards.
      nodelay(stdscr, TRUE);
      const int next = getch();
      timeout(kWaitMs);
      if (next != ERR) following = next;
    }
    const KeyAction what = classify_key(key, following);
    if (what == KeyAction::kQuit) break;
    if (what == KeyAction::kClearSelection) selected = Panel::kNone;
    if (what == KeyAction::kSelectKernel) selected = Panel::kKernel;
  }

  // The terminal is restored first so that the message is readable, and delscreen may free the
  // screen only after endwin is done with it.
  if (!restore()) std::fprintf(stderr, "Failed to restore terminal: %s\n", "endwin failed");
  delscreen(screen);
  std::set_terminate(g_previous_terminate);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  if (g_signal != 0) {
    const int sig = g_signal;
    // With the default action the raised signal ends the process, so its parent sees a death by
    // that signal and not an ordinary exit.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  return result;
}

}  // namespace dorn_ctl::tui
