/*
 * Copies a principal's allowed-session list into a scope as it stands, so absent stays absent and
 * empty stays empty, and answers membership by exact search.
 */
#include "access/session_scope.hpp"

#include <algorithm>
#include <utility>

namespace velk::access {

SessionScope SessionScope::only(std::vector<std::string> ids) {
  return SessionScope{.sessions = std::move(ids)};
}

bool SessionScope::admits(std::string_view session_id) const {
  return !sessions || std::find(sessions->begin(), sessions->end(), session_id) != sessions->end();
}

SessionScope session_scope(const Principal& principal) {
  return SessionScope{.sessions = principal.allowed_sessions()};
}

}  // namespace velk::access
