/*
 * Checks the parts of the status view that need no terminal: the mapping from key codes to
 * actions, and the text of the kernel panel. Both are called directly with values made in the
 * tests, so no screen is opened and no server is asked. The tables pair an input with its whole
 * expected result.
 */
#include "tui/view.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dorn_ctl::tui {
namespace {

TEST(ClassifyKeyTest, QuitsOnQEscAndCtrlCWithTheirModifiersOnly) {
  // A control key's code is its letter's place in the alphabet: Ctrl+C is 3, Ctrl+Q is 17, Ctrl+Z
  // is 26. Code 27 is Esc, and what follows it decides between quitting and redrawing. Letters are
  // compared with their case, so "Q" does not quit.
  const struct {
    const char* name;
    int key;
    std::optional<int> following;
    KeyAction action;
  } cases[] = {
      {"q", 'q', {}, KeyAction::kQuit},
      {"Ctrl+q", 17, {}, KeyAction::kQuit},
      {"Alt+q", 27, 'q', KeyAction::kQuit},
      {"Esc", 27, {}, KeyAction::kQuit},
      {"Ctrl+C and Ctrl+Shift+C", 3, {}, KeyAction::kQuit},
      {"Q", 'Q', {}, KeyAction::kRedraw},
      {"Alt+Q", 27, 'Q', KeyAction::kRedraw},
      {"Alt+x", 27, 'x', KeyAction::kRedraw},
      {"c", 'c', {}, KeyAction::kRedraw},
      {"Ctrl+Z", 26, {}, KeyAction::kRedraw},
      {"r", 'r', {}, KeyAction::kRedraw},
      {"1", '1', {}, KeyAction::kClearSelection},
      {"2", '2', {}, KeyAction::kSelectKernel},
      {"3", '3', {}, KeyAction::kRedraw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_key(c.key, c.following), c.action);
  }
}

TEST(KernelPanelTest, ShowsOfflineOrTheFourLinesWithAQuestionMarkForOddValues) {
  const KernelClient client = KernelClient::make(18791, "t");
  // Only the escape byte is replaced: "o\x1b[2Jk" becomes "o?[2Jk", which the terminal prints as
  // plain text instead of clearing the screen. The "initialized" member has no line of its own,
  // and the endpoint is shown even when the answer is not an object.
  const struct {
    const char* name;
    Health health;
    std::vector<std::string> lines;
  } cases[] = {
      {"failure", tl::unexpected(CtlError{"kernel unreachable: x", 1}), {"offline"}},
      {"full answer",
       nlohmann::json{
           {"service", "velk-core"}, {"version", "1.2"}, {"status", "ok"}, {"initialized", true}},
       {"service:     velk-core", "version:     1.2", "status:      ok",
        "endpoint:    http://127.0.0.1:18791"}},
      {"status only",
       nlohmann::json{{"status", "ok"}},
       {"service:     ?", "version:     ?", "status:      ok",
        "endpoint:    http://127.0.0.1:18791"}},
      {"non-strings and control characters",
       nlohmann::json{{"service", 5}, {"version", nullptr}, {"status", "o\x1b[2Jk"}},
       {"service:     ?", "version:     ?", "status:      o?[2Jk",
        "endpoint:    http://127.0.0.1:18791"}},
      {"not an object",
       nlohmann::json::array({"ok"}),
       {"service:     ?", "version:     ?", "status:      ?",
        "endpoint:    http://127.0.0.1:18791"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kernel_lines(c.health, client), c.lines);
  }
  EXPECT_EQ(kernel_title(Panel::kKernel), "► Kernel");
  EXPECT_EQ(kernel_title(Panel::kNone), "Kernel");
}

}  // namespace
}  // namespace dorn_ctl::tui
