#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/principal.hpp"

// The sessions of a core whose messages a caller may read. Pure: no lock, no file.
namespace velk::access {

// Every read that returns messages, terms or counts asks this one set: a message of a session
// outside it is left out before anything is ranked, counted or limited.
struct SessionScope {
  // Absent: every session of the core. Present (even empty): only these ids, compared exactly;
  // an empty list admits no session, the empty id included.
  std::optional<std::vector<std::string>> sessions = {};

  // The scope of a caller limited to `ids`.
  [[nodiscard]] static SessionScope only(std::vector<std::string> ids);

  // Whether the scope names its sessions (an agent key with an allowed-session list), rather
  // than admitting every one.
  [[nodiscard]] bool limited() const noexcept { return sessions.has_value(); }

  // True when the scope is not limited or lists `session_id`. Linear in the list.
  [[nodiscard]] bool admits(std::string_view session_id) const;

  friend bool operator==(const SessionScope&, const SessionScope&) = default;
};

// The scope of `principal`: its agent key's allowed-session list when it has one, else every
// session (the owner, an anonymous caller, a key valid for every session).
[[nodiscard]] SessionScope session_scope(const Principal& principal);

}  // namespace velk::access
