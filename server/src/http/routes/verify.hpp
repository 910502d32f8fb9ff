#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/message/http_message.hpp"
#include "http/message/route_input.hpp"

// GET /verify: the answer of core_read::verify. Log target velk_core::http::router.
namespace velk::http::routes {

using message::Response;

// GET /verify (the router admits only core-wide readers): always 200 {computedRoot,
// hashMismatches, leafCount, liveInFlight, liveTotal, mismatchDetails, positionMismatchCount,
// positionMismatches, racedWrite, status ("verified" or "mismatch"), storedRoot, totalMessages,
// twigCount, verified, verifyScope} of core_read::verify's report. Fails with the text of a core
// that cannot be loaded.
boost::asio::awaitable<Result<Response>> handle_verify(message::RouteInput input);

}  // namespace velk::http::routes
