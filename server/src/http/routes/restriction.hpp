#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "access/principal.hpp"
#include "app/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"
#include "tenant/core.hpp"

// Restricting stored messages (PUT /message/restrict, PUT /message/unrestrict, POST
// /auto-unrestrict) and the removed PUT /message/correct. A restricted message keeps its twig
// line, its entry hash and the Merkle root: its hash is listed in the core's restricted_entries
// and its window records carry the restricted flag, which the views that hide restricted
// messages consult. Every change is written as one WAL line before memory or "state.json" sees
// it, so that what a reader sees or the state file holds is what the next load's replay brings
// back; a failed append answers 500 and changes nothing.
namespace velk::http::routes {

using message::Response;

// The age limit of POST /auto-unrestrict: the body's "maxAgeDays" when it is a JSON number
// written as a non-negative integer that fits in 64 bits, else 30 (absent, negative, with a
// fraction or an exponent, too large, another type). Pure.
[[nodiscard]] std::uint64_t max_age_days(const json::Value& body);

// The Unix-millisecond time below which a message is old enough: now_ms − days × 86400000.
// None when that product (computed without wrap-around) exceeds now_ms, so that no message
// qualifies. Pure.
[[nodiscard]] std::optional<std::int64_t> age_cutoff_ms(std::uint64_t days, std::int64_t now_ms);

// Sets or clears the restricted flag of the window records with `entry_hash` (every one, or only
// the first), on a private copy of the window when a reader shares it, and lists or unlists the
// hash in restricted_entries (restricting keeps one entry; lifting removes every one). Returns
// the number of window records changed. The caller holds the core's write lock.
std::size_t mark_restricted(tenant::Core& core, std::string_view entry_hash, bool restricted,
                            bool first_only = false);

// PUT /message/restrict with the body's "entryHash" (a non-empty JSON string, else 400
// {"error":"entryHash required"}). The entry-session check first (routes::check_entry_session),
// then under the core's write lock: a hash the window or the position table knows takes the main
// variant; any other is looked for with twig::scan_entries with the lock released (404
// {"entryHash","error":"ENTRY_NOT_FOUND"} when nowhere; 403 session_unresolvable for a line
// without a session, whoever asks; 403 session_not_allowed for a scoped key's other session),
// logs "[Velk] R355-K03 restrict: entryHash {12 bytes} found in twig {id}/{pos} (outside window)
// — restricting" and answers with "origin":"archive-scan". Then the "restrict" WAL line (data
// {"restricted":true}), and only after it the lists, the window flags and persist_state. Answers
// 200 {durable, entryHash, origin?, restricted: true, success, worm}. A failed append raises
// groupcommit_failures_total, logs "[Velk] restrict persist failed for {core}: wal: {} —
// mutation NOT durable, returning failure", sets state_dirty and last_activity_ms and answers 500
// {detail, "error":"RESTRICT_PERSIST_FAILED", hint (main variant), "persistDegraded":true}; a
// failed state write after it logs "[Velk] restrict state.json persist failed for {core}: {} —
// WAL durable, debounce retries state", sets the same two fields and still answers 200. Fails
// with get-or-load's text or the scan's text. Locks: those of check_entry_session, then of
// tenant::lock_live_core; the core (write), released for the scan and taken again with
// tenant::relock_live_core.
boost::asio::awaitable<Result<Response>> restrict_message(message::RouteInput input);

// PUT /message/unrestrict, as restrict_message with operation "unrestrict" (data
// {"restricted":false}), error code UNRESTRICT_PERSIST_FAILED without a hint and the log texts
// "unrestrict persist failed for {core}: wal: {} — mutation NOT durable" and "unrestrict
// state.json persist failed ...". A hash that is not 64 lowercase hexadecimal characters is
// refused first (routes::refuse_malformed_entry_hash's 400, nothing written); any other is
// accepted and the WAL line is written even when it was not restricted. A session-scoped key is
// refused 403 session_not_allowed when the resident core's first window record with the hash names
// another session, and, for a restricted hash whose first window record does not name one of its
// sessions, when twig::scan_entries finds it nowhere, without a session or in another session; a
// hash the scan shows to be its own answers with "origin":"archive-scan". Fails with get-or-load's
// text or the scan's text. Locks: the registry (read) and the core (read) for the first check; then
// as restrict_message.
boost::asio::awaitable<Result<Response>> unrestrict_message(message::RouteInput input);

// POST /auto-unrestrict: restricts every stored message (velk::storage::load_messages, an empty
// list when it fails) whose RFC 3339 timestamp lies strictly below
// age_cutoff_ms(max_age_days(body), now); unparsable timestamps never qualify; deleted and
// restricted messages are not skipped, so every call writes their lines again. One "restrict" WAL
// line each (data
// {"autoRestricted":true}) and, only after it succeeded, the hash listed and its first window
// record flagged; a failed append raises groupcommit_failures_total, logs "[Velk] auto-restrict
// WAL append failed for {core} ({hash}): {} — entry NOT restricted" and counts the message as
// failed. persist_state once when anything was restricted (a failure raises
// persist_failures_total and logs "[Velk] persist_state failed: {}", the answer unchanged).
// Answers 200 {"autoRestricted","durable":true,"success":true}, with failures
// {"autoRestricted","failed","persistDegraded":true,"success":true}. Fails with get-or-load's
// text. Locks: those of tenant::get_or_load_core; the core (read) to copy its twig directory; the
// twig files read with no lock; then the core (write, tenant::relock_live_core) across the
// appends and the state write.
boost::asio::awaitable<Result<Response>> auto_restrict(message::RouteInput input);

// PUT /message/correct: always 404 {"error":"ENDPOINT_REMOVED","hint","removedIn"}; reads nothing
// of its input.
boost::asio::awaitable<Result<Response>> correct_removed(message::RouteInput input);

}  // namespace velk::http::routes
