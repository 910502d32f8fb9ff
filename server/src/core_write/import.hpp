#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "tenant/core.hpp"

// Restoring a core from an export document ({"state", "messages"}; every other key is ignored),
// all or nothing. The document's sessions are merged into the core; a non-empty "messages" array
// replaces the twig files with its items, renumbered in document order; the checkpoint, twig,
// deletion and restriction lists are taken from "state"; the Merkle root, leaf count and twig
// cache are those of the twig files the import leaves (computed from the lines it writes, or kept
// with the twig files it keeps), so the core verifies at once; the window, its lookup tables and
// both search indexes are rebuilt from the new twig files as a load would build them. The new
// twig files, a log holding only the import's audit entry and "state.json" are staged beside the
// core and then swapped in (tenant::import_swap): a failure before the swap changes nothing, a
// kill after it is completed by the next load, and no segment from before the import ever
// replays over it. Log target velk_core::http::handlers.
namespace velk::core_write {

// One message item of an import document, as it is stored.
struct ImportItem {
  std::string line;  // the stored twig line: compact JSON with the eight keys in sorted order
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
  std::string content;
  std::string entry_hash;
  std::optional<std::string> source_id;
};

// The item placed as the core's message `sequence` (twig sequence / 2048, position sequence %
// 2048, whatever positions the item names): its "content", "entryHash", "sessionId",
// "sourceId" (text, else null), "timestamp", "twigId", "twigPos" and "type" (text, else
// "unknown"); missing or non-text content, timestamp and entryHash are empty. nullopt when the
// item is not an object or its "sessionId" is not a non-empty text. Pure.
[[nodiscard]] std::optional<ImportItem> import_item(const json::Value& item,
                                                    std::uint64_t sequence);

// What an import came to.
struct ImportOutcome {
  enum class Kind {
    kImported,     // the core holds the document now
    kUnavailable,  // `error`: the core could be neither found nor loaded; nothing changed
  };
  Kind kind = Kind::kImported;
  std::string error = {};
  std::uint64_t sessions = 0;            // the document's sessions
  std::uint64_t messages = 0;            // the items stored
  std::vector<std::string> errors = {};  // in item order: "missing sessionId"
};

// Imports the document in `body_file` (removed afterwards whatever happens), else `body_text`,
// which is first written to a new file in the core's "import.bodies" once the core is held, into
// the core `handle` resolved for `core_id` (tenant::relock_live_core, which resolves the id again
// when that core was evicted). The document is read from the file with state::import_document,
// its items a few at a time, so memory grows with the largest item and the rest of the document,
// not with the document. A body that is not one JSON value fails with "parse body: ..." (kBadBody)
// before anything changes. Fails with the write's error (kind kIo) when a staged file or the
// commit's first step cannot be written: the core's files and record stay as they were. When the
// commit fails after its marker, the core is marked evicted and the next load completes the
// import. Logs "[import] Staged {} messages for {}: committing", "[import] Rebuilt
// message_lookup: {} entries from {} twigs for tenant {}" and "[import] indexStartIdx={}
// (export={} computed={} total={})" at info level; "[import] WAL audit append failed: {} —
// import traceable only via state.json" at error level. Locks: the core (write) for the whole
// import, inside it wal_buffers (the flush of the core's queued writes) and the core directory's
// guard.
boost::asio::awaitable<Result<ImportOutcome>> import_document(
    app::AppStateHandle state, std::string core_id, tenant::CoreHandle handle,
    std::optional<std::filesystem::path> body_file, std::string body_text);

}  // namespace velk::core_write
