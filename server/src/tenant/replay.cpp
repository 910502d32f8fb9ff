/*
 * Replays one write-ahead log entry onto a core in memory, choosing the branch by the exact
 * operation text. A message entry adds no message: its hash is looked up in entry_positions, which
 * must therefore be filled first, and then only counters move. The hide operations change the
 * state's list and then the window flags, while checkpoints and session starts are rebuilt from
 * the entry's JSON. A field that is missing or of the wrong type counts as absent and takes a
 * default instead of stopping the replay.
 */
#include "tenant/replay.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "search/text/text.hpp"
#include "search/window/index.hpp"
#include "tenant/hidden_entries.hpp"

namespace velk::tenant {

namespace {

constexpr auto logger = &velk::log::logger<"velk_core::tenant">;

// The entry's data as a value: an object text is parsed (null when it does not parse), any
// other text stays a string.
json::Value data_value(std::string_view data) {
  // Only the first byte decides: "[1]" or an object after a leading space stays a string, and the
  // field helpers below then find nothing in it.
  if (!data.empty() && data.front() == '{') {
    Result<json::Value> parsed = json::parse(data);
    if (parsed) return std::move(*parsed);
    return nullptr;
  }
  return json::Value(std::string(data));
}

// The field `key` of an object value when it is a string.
std::optional<std::string> string_field(const json::Value& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_field(const json::Value& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  // Tested first because is_number_integer also holds for unsigned values, and one above the
  // int64_t range would read as negative below. A negative or fractional number gives none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// The first `count` Unicode scalar values of `text` (bytes that do not decode count as one each).
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    const std::size_t before = pos;
    // The forced step of one byte keeps the loop moving when decoding fails or does not advance.
    // For "añb" and a count of 2 the result is the first 3 bytes.
    if (!text::decode_utf8(text, pos) || pos == before) pos = before + 1;
  }
  return text.substr(0, pos);
}

enum class Mark { kDeleted, kRestricted, kUnrestricted };

// Marks the window records of `entry_hash` on a private copy, so snapshots keep their flags.
void mark_window(Core& core, std::string_view entry_hash, Mark mark) {
  bool found = false;
  if (core.messages.window) {
    for (const WindowMessage& message : *core.messages.window) {
      if (message.entry_hash == entry_hash) {
        found = true;
        break;
      }
    }
  }
  // Also covers a null window, which leaves found false, so the dereference below is reached only
  // with a window that holds a match.
  if (!found) return;
  Window copy = *core.messages.window;
  for (WindowMessage& message : copy) {
    if (message.entry_hash != entry_hash) continue;
    switch (mark) {
      case Mark::kDeleted:
        message.deleted = true;
        break;
      case Mark::kRestricted:
        message.restricted = true;
        break;
      case Mark::kUnrestricted:
        message.restricted = false;
        break;
    }
  }
  core.messages.window = std::make_shared<Window>(std::move(copy));
}

// Ends in one of three ways: unknown hash (warning, none), already counted (position, no change)
// or newly counted (position, counters raised).
std::optional<std::uint64_t> replay_message(Core& core, const json::Value& data) {
  const std::optional<std::string> entry_hash = string_field(data, "entryHash");
  const std::optional<TwigPosition> found =
      entry_hash ? core.messages.entry_positions.find(*entry_hash) : std::nullopt;
  if (!found) {
    const std::string_view shown = entry_hash ? first_chars(*entry_hash, 16) : std::string_view();
    logger()->warn(
        "[Velk] WAL-Replay: entryHash {} not found in twig — possible truncation or incomplete "
        "append",
        shown);
    core.state.merkle_dirty = true;
    return std::nullopt;
  }
  const std::uint64_t position = found->sequence();
  // Makes a replay repeatable: with 5 confirmed, position 5 is counted and the count becomes 6, so
  // the same entry stops here the next time. The count rises by one per entry, which relies on
  // entries coming in the order of their positions.
  if (position < core.state.total_messages_on_disk) return position;
  core.state.total_messages_on_disk += 1;
  // The token counter has its own bound, since it may already cover this position while the
  // confirmed count does not; without the test the message would be counted twice.
  if (position >= core.messages.tokenizable_count) {
    const std::string content = string_field(data, "content").value_or(std::string());
    search::text::count_tokenizable(core.messages.tokenizable_count, content);
  }
  if (const std::optional<std::string> session_id = string_field(data, "sessionId")) {
    if (SessionInfo* session = core.state.find_session(*session_id)) {
      session->message_count += 1;
      // The time of the replay, not of the message.
      session->last_activity = timeutil::now_rfc3339();
    }
  }
  core.state.merkle_dirty = true;
  core.state_dirty = true;
  return position;
}

// The session id comes from the data, not from the entry's key. Defaults replace only absent
// fields, so an empty type stays empty, and a snapshot may be any JSON value.
Checkpoint checkpoint_from(const json::Value& data) {
  Checkpoint checkpoint;
  checkpoint.session_id = string_field(data, "sessionId").value_or(std::string());
  checkpoint.type = string_field(data, "type").value_or(std::string("auto"));
  checkpoint.message_count = count_field(data, "messageCount").value_or(0);
  if (data.is_object()) {
    if (const auto it = data.find("snapshot"); it != data.end()) checkpoint.snapshot = *it;
  }
  checkpoint.timestamp = string_field(data, "timestamp");
  return checkpoint;
}

void replay_session_start(Core& core, const std::string& key, const json::Value& data) {
  SessionInfo info;
  info.id = key;
  info.agent_id = string_field(data, "agentId");
  info.model = string_field(data, "model");
  const std::string now = timeutil::now_rfc3339();
  info.created_at = string_field(data, "createdAt").value_or(now);
  info.start_time_camel = string_field(data, "startTime");
  info.last_activity = now;
  // The entry is written only when a session is new, so a held record is newer than the entry:
  // its counts, end and last activity must survive every replay of the start.
  if (const SessionInfo* existing = core.state.find_session(key)) {
    info.message_count = existing->message_count;
    info.last_activity = existing->last_activity;
    info.ended_at = existing->ended_at;
  }
  core.state.upsert_session(key, std::move(info));
}

}  // namespace

std::optional<std::uint64_t> replay_wal_entry(Core& core, const wal::WalEntry& entry) {
  const std::string& op = entry.operation;
  if (op == "message") {
    return replay_message(core, data_value(entry.data));
  }
  if (op == "delete") {
    (void)add_deleted(core, entry.key);
    // Runs whatever add_deleted returned, so the window is marked even for a key that was listed
    // before.
    mark_window(core, entry.key, Mark::kDeleted);
  } else if (op == "restrict") {
    (void)set_restricted(core, entry.key, true);
    mark_window(core, entry.key, Mark::kRestricted);
  } else if (op == "unrestrict") {
    (void)set_restricted(core, entry.key, false);
    mark_window(core, entry.key, Mark::kUnrestricted);
  } else if (op == "checkpoint") {
    (void)add_checkpoint(core.state, checkpoint_from(data_value(entry.data)));
  } else if (op == "session_start") {
    replay_session_start(core, entry.key, data_value(entry.data));
  } else if (op == "import") {
    // The import route records how many messages it took under "messages".
    const std::uint64_t messages = count_field(data_value(entry.data), "messages").value_or(0);
    logger()->info("[tenant] WAL replay observed import event for {} ({} messages) — audit-only",
                   entry.key, messages);
  }
  return std::nullopt;
}

bool add_checkpoint(TenantState& state, Checkpoint checkpoint) {
  // Taken before the checkpoint is moved into the state, as the hash needs its fields.
  std::string hash = dedup_hash(checkpoint);
  if (state.checkpoint_dedup_hashes.contains(hash)) return false;
  state.push_checkpoint(std::move(checkpoint));
  state.checkpoint_dedup_hashes.insert(std::move(hash));
  return true;
}

}  // namespace velk::tenant
