/*
 * Decides which loaded messages a reader gets and in what form. The timeline rules filter by
 * session scope and keep a deleted message as an emptied one, whereas the session view drops it
 * altogether. Both go through shows_deleted, so they agree on what counts as deleted.
 */
#include "core_read/history_rules.hpp"

#include <utility>

namespace velk::core_read {
namespace {

void show_deleted(message::LoadedMessage& message) {
  message.deleted = true;
  message.content.clear();
}

}  // namespace

bool timeline_keeps(const access::SessionScope& scope, const message::LoadedMessage& message) {
  return scope.admits(message.session_id);
}

// The set of hashes decides, not the message's own `deleted` flag, which is set only as a result.
bool shows_deleted(const search::window::EntryHashSet& deleted,
                   const message::LoadedMessage& message) {
  return deleted.contains(message.entry_hash);
}

bool session_view_keeps(std::string_view session, const search::window::EntryHashSet& deleted,
                        const message::LoadedMessage& message) {
  return message.session_id == session && !shows_deleted(deleted, message);
}

IndexedMessage message_at_index(std::optional<message::LoadedMessage> found,
                                const access::SessionScope& scope,
                                const search::window::EntryHashSet& deleted) {
  if (!found) return IndexedMessage{.kind = IndexedMessage::Kind::kOutOfRange};
  // Scope is checked before deletion, so a message outside it gives kNotAllowed whether or not it
  // was deleted.
  if (!timeline_keeps(scope, *found))
    return IndexedMessage{.kind = IndexedMessage::Kind::kNotAllowed};
  if (shows_deleted(deleted, *found)) show_deleted(*found);
  return IndexedMessage{.kind = IndexedMessage::Kind::kShown, .message = std::move(*found)};
}

void retain_in_scope(std::vector<message::LoadedMessage>& messages,
                     const access::SessionScope& scope) {
  std::erase_if(messages, [&scope](const message::LoadedMessage& message) {
    return !timeline_keeps(scope, message);
  });
}

void mark_deleted_messages(std::vector<message::LoadedMessage>& messages,
                           const search::window::EntryHashSet& deleted) {
  // Without deleted entries no message can change, which spares a hash lookup for each one.
  if (deleted.empty()) return;
  for (message::LoadedMessage& message : messages) {
    if (shows_deleted(deleted, message)) show_deleted(message);
  }
}

}  // namespace velk::core_read
