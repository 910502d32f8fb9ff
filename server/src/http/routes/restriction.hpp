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
// /auto-unrestrict) and the removed PUT /message/correct. The rules, with their WAL-first order,
// are core_write/restrict.hpp's; here the requests are read and the outcomes answered. A failed
// WAL append answers 500 and changes nothing.
namespace velk::http::routes {

using message::Response;

// The age limit of POST /auto-unrestrict: the body's "maxAgeDays" when it is a JSON number
// written as a non-negative integer that fits in 64 bits, else 30 (absent, negative, with a
// fraction or an exponent, too large, another type). Pure.
[[nodiscard]] std::uint64_t max_age_days(const json::Value& body);

// PUT /message/restrict with the body's "entryHash" (a non-empty JSON string, else 400
// {"error":"entryHash required"}). The entry-session check first (routes::check_entry_session),
// then core_write::restrict_entry: 200 {durable, entryHash, origin?, restricted: true, success,
// worm} ("origin":"archive-scan" for an entry found by the scan); 404
// {"entryHash","error":"ENTRY_NOT_FOUND"} when nowhere; 403 session_unresolvable or
// session_not_allowed; a failed WAL append 500 {detail, "error":"RESTRICT_PERSIST_FAILED", hint
// (not for an archive entry), "persistDegraded":true}. Fails with restrict_entry's text. Locks:
// those of check_entry_session, then of restrict_entry.
boost::asio::awaitable<Result<Response>> restrict_message(message::RouteInput input);

// PUT /message/unrestrict, as restrict_message with core_write::unrestrict_entry, error code
// UNRESTRICT_PERSIST_FAILED without a hint. A hash that is not 64 lowercase hexadecimal
// characters is refused first (routes::refuse_malformed_entry_hash's 400, nothing written);
// any other is accepted. A session-scoped key's refusals are 403 session_not_allowed. Fails with
// unrestrict_entry's text. Locks: those of unrestrict_entry.
boost::asio::awaitable<Result<Response>> unrestrict_message(message::RouteInput input);

// POST /auto-unrestrict: core_write::restrict_older_than(max_age_days(body)). Answers 200
// {"autoRestricted","durable":true,"success":true}, with failed appends
// {"autoRestricted","failed","persistDegraded":true,"success":true}. Fails with
// restrict_older_than's text. Locks: those of restrict_older_than.
boost::asio::awaitable<Result<Response>> auto_restrict(message::RouteInput input);

// PUT /message/correct: always 404 {"error":"ENDPOINT_REMOVED","hint","removedIn"}; reads nothing
// of its input.
boost::asio::awaitable<Result<Response>> correct_removed(message::RouteInput input);

}  // namespace velk::http::routes
