#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "main/kernel.hpp"
#include "main/output.hpp"

// The full-screen status view: the server's health, polled about twice a second and at every
// key, in a bordered kernel panel above a one-line help panel.
namespace dorn_ctl::tui {

enum class Panel { kNone, kKernel };

using Health = tl::expected<nlohmann::json, CtlError>;

// What a key does in the view.
enum class KeyAction { kQuit, kClearSelection, kSelectKernel, kRedraw };

// The action of the key code `key` as the terminal library reads it (raw mode, keypad on).
// `following` is the code read at once after an Esc, if any: Esc then "q" is Alt+q and quits, a
// lone Esc quits, Esc then another key is that key with Alt and only redraws. "q" quits with
// Control too; Ctrl+C (and Ctrl+Shift+C, the same byte) quits.
[[nodiscard]] KeyAction classify_key(int key, std::optional<int> following);

// The kernel panel's title: "► Kernel" while it is selected, else "Kernel".
[[nodiscard]] std::string kernel_title(Panel selected);

// The kernel panel's text: "offline" for a failed health call, else the four labelled lines,
// "?" for a missing or non-string value; server text has its control characters replaced.
[[nodiscard]] std::vector<std::string> kernel_lines(const Health& health,
                                                    const KernelClient& client);

inline constexpr const char* kHelpLine =
    "r:refresh  1/2:panel  q/Esc/Ctrl+C:quit   (dorn-ctl — transport only, kernel enforces)";

// Runs the view on the process's terminal until a quit key. The terminal is prepared with
// newterm (a missing terminal is an error here, never an exit), raw, no echo, keypad, hidden
// cursor, alternate screen, and restored on every way out: return, std::terminate, SIGTERM and
// SIGHUP (the signal is raised again once the terminal is back). A failure to restore is written
// as "Failed to restore terminal: {}" and does not change the result.
// Failure: the reason the terminal could not be prepared or read; nothing is drawn then.
[[nodiscard]] tl::expected<void, std::string> run(const KernelClient& client);

}  // namespace dorn_ctl::tui
