/*
 * Reads requests to restrict messages, lift restrictions or restrict by age, hands them to
 * core_write and turns the outcomes into JSON answers. Restricting and lifting follow the same
 * path: entry_hash_of takes the hash from the body, a check may answer early, the core_write call
 * does the change, and change_answer maps its outcome kind to a status. They differ in that check:
 * restricting awaits the entry's session check, lifting tests only the form of the hash. A failed
 * Result is passed up as a failure, whereas a refusal or a failed log append is a normal Response.
 */
#include "http/routes/restriction.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core_write/restrict.hpp"
#include "http/routes/entry_session.hpp"
#include "http/message/response.hpp"

namespace velk::http::routes {

namespace {

constexpr std::uint64_t kDefaultMaxAgeDays = 30;

using Kind = core_write::RestrictOutcome::Kind;

// Treats a missing key, a non-string and an empty string alike, as no hash, so that the callers
// need a single 400 branch.
std::optional<std::string> entry_hash_of(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("entryHash");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string hash = it->get<std::string>();
  if (hash.empty()) return std::nullopt;
  return hash;
}

Response refusal(std::string_view reason) {
  json::Value body = json::Value::object();
  body["error"] = "PERMISSION_DENIED";
  body["reason"] = std::string(reason);
  return message::json_response(403, body);
}

// The answer to what restricting (or lifting the restriction of) `entry_hash` came to.
Response change_answer(const core_write::RestrictOutcome& outcome, std::string_view entry_hash,
                       bool restricting) {
  switch (outcome.kind) {
    case Kind::kChanged:
      // Only a completed change leaves the switch; the other kinds return inside it, so the
      // success answer below must stay reachable from this case alone.
      break;
    case Kind::kNotFound: {
      json::Value answer = json::Value::object();
      answer["entryHash"] = std::string(entry_hash);
      answer["error"] = "ENTRY_NOT_FOUND";
      return message::json_response(404, answer);
    }
    case Kind::kSessionUnresolvable:
      return refusal(access::kReasonSessionUnresolvable);
    case Kind::kSessionNotAllowed:
      return refusal(access::kReasonSessionNotAllowed);
    case Kind::kPersistFailed: {
      message::ErrorBody error{
          .error = restricting ? "RESTRICT_PERSIST_FAILED" : "UNRESTRICT_PERSIST_FAILED",
          .detail = outcome.error};
      if (restricting && !outcome.archive) {
        error.hint = "restriction not durable — retry or manual check required";
      }
      json::Value answer = message::to_json(error);
      answer["persistDegraded"] = true;
      return message::json_response(500, answer);
    }
  }
  json::Value answer = json::Value::object();
  answer["durable"] = true;
  answer["entryHash"] = std::string(entry_hash);
  // The key is left out, not set to false or null, when the entry was not found by the scan.
  if (outcome.archive) answer["origin"] = "archive-scan";
  answer["restricted"] = restricting;
  answer["success"] = true;
  answer["worm"] = true;
  return message::json_response(200, answer);
}

}  // namespace

std::uint64_t max_age_days(const json::Value& body) {
  if (!body.is_object()) return kDefaultMaxAgeDays;
  const auto it = body.find("maxAgeDays");
  if (it == body.end()) return kDefaultMaxAgeDays;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Covers a non-negative integer held as signed, as a value built in code from an int is;
  // nlohmann keeps parsed non-negative integers as unsigned. With -1 neither branch returns and
  // the default of 30 applies, so the cast never sees a negative number.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return kDefaultMaxAgeDays;
}

boost::asio::awaitable<Result<Response>> restrict_message(message::RouteInput input) {
  access::Principal principal = std::move(input.principal);
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  json::Box body = std::move(input.body);
  const std::optional<std::string> hash = entry_hash_of(body.get());
  if (!hash) co_return message::error_response(400, "entryHash required");
  const std::string entry_hash = *hash;

  Result<std::optional<Response>> refused = co_await routes::check_entry_session(
      principal, state, core_id, entry_hash, access::UnreadableSession::kUnresolvable);
  // Two levels: a failed Result means the check itself could not be done, while a filled optional
  // is a ready refusal to send; an empty one lets the request go on.
  if (!refused) co_return fail(std::move(refused.error()));
  if (*refused) co_return std::move(**refused);

  Result<core_write::RestrictOutcome> outcome = co_await core_write::restrict_entry(
      std::move(state), std::move(core_id), entry_hash, std::move(principal));
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return change_answer(*outcome, entry_hash, true);
}

boost::asio::awaitable<Result<Response>> unrestrict_message(message::RouteInput input) {
  access::Principal principal = std::move(input.principal);
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  json::Box body = std::move(input.body);
  const std::optional<std::string> hash = entry_hash_of(body.get());
  if (!hash) co_return message::error_response(400, "entryHash required");
  const std::string entry_hash = *hash;
  // Lifting logs any hash it is given, listed or not.
  if (std::optional<Response> refused = routes::refuse_malformed_entry_hash(entry_hash)) {
    co_return std::move(*refused);
  }
  // No session check is awaited here, so the refusal of another session's entry comes back as an
  // outcome kind, which is why the principal is passed on.
  Result<core_write::RestrictOutcome> outcome = co_await core_write::unrestrict_entry(
      std::move(state), std::move(core_id), entry_hash, std::move(principal));
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return change_answer(*outcome, entry_hash, false);
}

boost::asio::awaitable<Result<Response>> auto_restrict(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  json::Box body = std::move(input.body);
  const std::uint64_t days = max_age_days(body.get());

  Result<core_write::AgeRestriction> outcome =
      co_await core_write::restrict_older_than(std::move(state), std::move(core_id), days);
  if (!outcome) co_return fail(std::move(outcome.error()));
  const std::uint64_t restricted = outcome->restricted;
  const std::uint64_t failed = outcome->failed;

  json::Value answer = json::Value::object();
  answer["autoRestricted"] = restricted;
  // Failed appends do not change the status: with 3 restricted and 1 failed the answer is still a
  // 200 with success true, and the caller must look at failed or persistDegraded, since durable is
  // then absent.
  if (failed > 0) {
    answer["failed"] = failed;
    answer["persistDegraded"] = true;
  } else {
    answer["durable"] = true;
  }
  answer["success"] = true;
  co_return message::json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> correct_removed(message::RouteInput) {
  message::ErrorBody body{
      .error = "ENDPOINT_REMOVED",
      .hint =
          "/message/correct was removed in 2.5.29 (R315). Use DELETE + new write for "
          "corrections."};
  json::Value answer = message::to_json(body);
  answer["removedIn"] = "2.5.29";
  co_return message::json_response(404, answer);
}

}  // namespace velk::http::routes
