/*
 * Turns the results of the core-write layer into JSON bodies for the write routes. A new entry
 * goes through new_entry_answer, and a repeat goes through repeat_answer, which picks the
 * duplicate or conflict builder by its kind. The functions only build values and keep no state;
 * choosing the HTTP status is left to the caller.
 */
#include "http/routes/write_answers.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "http/routes/message_names.hpp"

namespace velk::http::routes {
namespace {

// Shared body of both duplicate answers. `flag` becomes a key of its own beside "duplicate", so a
// client can test for any duplicate or for one kind. "success" is true because the entry is
// already stored.
json::Value duplicate_answer(std::string_view flag, std::string_view entry_hash,
                             std::uint64_t message_count, std::uint64_t total_on_disk) {
  json::Value answer = json::Value::object();
  answer["duplicate"] = true;
  answer[std::string(flag)] = true;
  answer["entryHash"] = std::string(entry_hash);
  answer["messageCount"] = message_count;
  answer["success"] = true;
  answer["totalMessagesOnDisk"] = total_on_disk;
  return answer;
}

}  // namespace

// Only this answer gives the twig id and position.
json::Value new_entry_answer(const core_write::EntryOutcome& outcome) {
  json::Value answer = json::Value::object();
  answer["entryHash"] = outcome.entry_hash;
  answer["messageCount"] = outcome.message_count;
  answer["success"] = true;
  answer["totalMessagesOnDisk"] = outcome.total_on_disk;
  answer["twigId"] = outcome.twig_id;
  answer["twigPos"] = outcome.twig_pos;
  return answer;
}

json::Value persist_degraded_answer(std::string_view error) {
  json::Value answer = json::Value::object();
  answer["error"] = std::string(error);
  answer["fatal"] = true;
  answer["persistDegraded"] = true;
  return answer;
}

json::Value duplicate_by_source_answer(std::string_view entry_hash, std::uint64_t message_count,
                                       std::uint64_t total_on_disk) {
  return duplicate_answer("duplicateBySourceId", entry_hash, message_count, total_on_disk);
}

json::Value duplicate_by_content_answer(std::string_view entry_hash, std::uint64_t message_count,
                                        std::uint64_t total_on_disk) {
  return duplicate_answer("duplicateByContentHash", entry_hash, message_count, total_on_disk);
}

// Has neither "success" nor "duplicate", so a client cannot take a conflict for a repeat that was
// accepted.
json::Value turn_id_conflict_answer(std::string_view entry_hash,
                                    std::string_view original_content_hash,
                                    std::string_view source_id) {
  json::Value answer = json::Value::object();
  answer["conflict"] = true;
  answer["contentMismatch"] = true;
  answer["entryHash"] = std::string(entry_hash);
  answer["error"] = "TURN_ID_CONFLICT";
  answer["hint"] = std::string(kTurnIdConflictHint);
  answer["originalContentHash"] = std::string(original_content_hash);
  answer["sourceId"] = std::string(source_id);
  return answer;
}

json::Value repeat_answer(const core_write::Repeat& repeat) {
  using Kind = core_write::Repeat::Kind;
  // There is no default branch, so a compiler that warns about unhandled enum values can point
  // here when a kind is added.
  switch (repeat.kind) {
    case Kind::kDuplicateBySource:
      return duplicate_by_source_answer(repeat.entry_hash, repeat.message_count,
                                        repeat.total_on_disk);
    case Kind::kDuplicateByContent:
      return duplicate_by_content_answer(repeat.entry_hash, repeat.message_count,
                                         repeat.total_on_disk);
    case Kind::kConflict:
      return turn_id_conflict_answer(repeat.entry_hash, repeat.original_content_hash,
                                     repeat.source_id);
    case Kind::kNew:
      break;
  }
  // Null means that there is no repeat to report, so the caller has to go on with the write and
  // must not send this value.
  return json::Value();
}

}  // namespace velk::http::routes
