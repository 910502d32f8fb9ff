/*
 * Guards for routes that act on one entry by its hash. One answers a malformed hash with 400; the
 * other looks up the entry's session and turns a denial into a ready response. Both give an empty
 * optional when the route may go on, so a caller returns any response it gets before changing
 * anything.
 */
#include "http/routes/entry_session.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core_read/entry_session.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"
#include "tenant/message_tables.hpp"

namespace velk::http::routes {

std::optional<Response> refuse_malformed_entry_hash(std::string_view entry_hash) {
  if (tenant::is_entry_hash(entry_hash)) return std::nullopt;
  return error_response(400, ErrorBody{.error = "INVALID_ENTRY_HASH",
                                       .message = "entryHash must be 64 lowercase hexadecimal "
                                                  "characters"});
}

boost::asio::awaitable<Result<std::optional<Response>>> check_entry_session(
    access::Principal principal, app::AppStateHandle state, std::string core_id,
    std::string entry_hash, access::UnreadableSession unreadable) {
  if (!principal.allowed_sessions() || entry_hash.empty()) co_return std::nullopt;
  Result<access::EntrySession> entry = co_await core_read::find_entry_session(
      std::move(state), std::move(core_id), std::move(entry_hash));
  // A lookup that fails leaves as a failed Result, not as a Response, which lets the caller tell
  // it from a refusal.
  if (!entry) co_return fail(std::move(entry.error()));
  if (std::optional<access::Denial> denial =
          access::require_entry_session(principal, *entry, unreadable)) {
    co_return json_response(denial->status, denial->body.get());
  }
  co_return std::nullopt;
}

}  // namespace velk::http::routes
