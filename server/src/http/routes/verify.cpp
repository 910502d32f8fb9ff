/*
 * Runs core_read::verify on a core and flattens its report into one JSON object. Only a
 * verification that could not be carried out becomes an error; a mismatch is a finding and is
 * answered with status 200, so callers must look at "verified" or "status" in the body.
 */
#include "http/routes/verify.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core_read/verify.hpp"
#include "http/message/response.hpp"

namespace velk::http::routes {

boost::asio::awaitable<Result<Response>> handle_verify(message::RouteInput input) {
  Result<core_read::VerifyReport> report =
      co_await core_read::verify(std::move(input.state), std::move(input.core_id));
  if (!report) co_return fail(std::move(report.error()));
  json::Value answer = json::Value::object();
  answer["computedRoot"] = report->computed_root;
  // Taken from the size of the list sent as "mismatchDetails", so count and list cannot disagree:
  // two details give 2. The position mismatches below work the same way.
  answer["hashMismatches"] = static_cast<std::uint64_t>(report->mismatch_details.size());
  answer["leafCount"] = report->leaf_count;
  answer["liveInFlight"] = report->live_inflight;
  answer["liveTotal"] = report->live_total;
  answer["mismatchDetails"] = report->mismatch_details;
  answer["positionMismatchCount"] = static_cast<std::uint64_t>(report->position_details.size());
  answer["positionMismatches"] = report->position_details;
  answer["racedWrite"] = report->raced_write;
  // The text form of the same flag sent as "verified"; the mismatch counts are not consulted here.
  answer["status"] = report->verified ? "verified" : "mismatch";
  answer["storedRoot"] = report->stored_root;
  answer["totalMessages"] = report->total_messages;
  answer["twigCount"] = report->twig_count;
  answer["verified"] = report->verified;
  answer["verifyScope"] = std::string(report->scope);
  co_return message::json_response(200, answer);
}

}  // namespace velk::http::routes
