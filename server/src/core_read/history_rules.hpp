#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "access/session_scope.hpp"
#include "message/record.hpp"
#include "search/window/entry_hash_set.hpp"

// The rules of the views over a core's whole history: the twig files, where deleted and
// restricted messages stay. Which messages a caller's scope keeps, how a deleted one shows, and
// which ones the session views leave out. Pure: no lock, no file; the routes read the files and
// write the answers, asking these for every message they meet.
namespace velk::core_read {

// Whether GET /timeline lists `message` for `scope`: one of a session the scope admits, deleted
// and restricted ones alike (a restricted message shows as it is in these views).
[[nodiscard]] bool timeline_keeps(const access::SessionScope& scope,
                                  const message::LoadedMessage& message);

// Whether `message` shows as deleted ("deleted": true, its content empty) where the timeline and
// GET /message/by-index list it: its entry hash is one of the state's deleted entries `deleted`.
// Every position and count still includes it.
[[nodiscard]] bool shows_deleted(const search::window::EntryHashSet& deleted,
                                 const message::LoadedMessage& message);

// Whether GET /session/tail and GET /session/boundary/last keep `message`: of `session` (exact
// comparison; the empty text is a session like another) and not deleted.
[[nodiscard]] bool session_view_keeps(std::string_view session,
                                      const search::window::EntryHashSet& deleted,
                                      const message::LoadedMessage& message);

// What GET /message/by-index answers for the message found at the index.
struct IndexedMessage {
  enum class Kind : std::uint8_t {
    kOutOfRange,  // no message at the index
    kNotAllowed,  // the message is of a session the scope does not admit
    kShown,       // `message` is the view's
  };
  Kind kind = Kind::kOutOfRange;
  message::LoadedMessage message = {};  // kShown: marked deleted with its content emptied when
                                        // shows_deleted
};

// The answer for `found`, the message at the index in twig order (every message counted; none
// past the end). The scope is asked before the deleted entries, so that a message of another
// session is refused whether deleted or not.
[[nodiscard]] IndexedMessage message_at_index(std::optional<message::LoadedMessage> found,
                                              const access::SessionScope& scope,
                                              const search::window::EntryHashSet& deleted);

// The list forms, for messages read into memory: keeps exactly those timeline_keeps keeps, in
// their order (an unlimited scope keeps every one, an empty list none).
void retain_in_scope(std::vector<message::LoadedMessage>& messages,
                     const access::SessionScope& scope);

// Marks deleted, and empties the content of, the messages that shows_deleted.
void mark_deleted_messages(std::vector<message::LoadedMessage>& messages,
                           const search::window::EntryHashSet& deleted);

}  // namespace velk::core_read
