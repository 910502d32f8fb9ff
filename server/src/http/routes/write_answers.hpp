#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"
#include "core_write/write_path.hpp"
#include "http/routes/message_names.hpp"

// The answers of the write routes built from the core-write outcomes (keys in byte order when
// written).
namespace velk::http::routes {

inline constexpr std::string_view kTurnIdConflictHint =
    "same turn id with different content — resend identical content to dedup, or use a new turn "
    "id for a separate event";

// The integrity gate's hint for the batch items; the single append adds kIntegrityReadHint.
inline constexpr std::string_view kIntegrityHint =
    "core has a corrupt/torn twig line below the confirmed bestand — writes are gated until the "
    "integrity conflict is resolved";
inline constexpr std::string_view kIntegrityReadHint = " (read paths remain available)";

// The 200 answer of a new entry: {"entryHash","messageCount","success":true,
// "totalMessagesOnDisk","twigId","twigPos"}.
[[nodiscard]] json::Value new_entry_answer(const core_write::EntryOutcome& outcome);

// {"error": error, "fatal": true, "persistDegraded": true}.
[[nodiscard]] json::Value persist_degraded_answer(std::string_view error);

// {"duplicate","duplicateBySourceId","entryHash","messageCount","success","totalMessagesOnDisk"}.
[[nodiscard]] json::Value duplicate_by_source_answer(std::string_view entry_hash,
                                                     std::uint64_t message_count,
                                                     std::uint64_t total_on_disk);
// The same with "duplicateByContentHash".
[[nodiscard]] json::Value duplicate_by_content_answer(std::string_view entry_hash,
                                                      std::uint64_t message_count,
                                                      std::uint64_t total_on_disk);
// The TURN_ID_CONFLICT body: {"conflict","contentMismatch","entryHash","error","hint",
// "originalContentHash","sourceId"}; answered with status 409 by the single append.
[[nodiscard]] json::Value turn_id_conflict_answer(std::string_view entry_hash,
                                                  std::string_view original_content_hash,
                                                  std::string_view source_id);

// The answer of a repeat: the duplicate answers or the TURN_ID_CONFLICT body; null for kNew.
[[nodiscard]] json::Value repeat_answer(const core_write::Repeat& repeat);

}  // namespace velk::http::routes
