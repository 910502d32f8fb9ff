/*
 * Maps the outcome of core_write::init_core to an HTTP answer: an invalid id or an unavailable
 * core becomes 400, a failed initialisation 500, and success leaves the switch for the single 200
 * body. Each outcome is returned as a finished Response, so the connection gets no failed Result
 * from here.
 */
#include "http/routes/init.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core_write/init.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"
#include "state/tenant_state.hpp"

namespace velk::http::routes {

boost::asio::awaitable<Result<Response>> handle_init(RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  using Kind = core_write::Initialisation::Kind;
  const core_write::Initialisation done =
      co_await core_write::init_core(std::move(state), std::move(core_id));
  switch (done.kind) {
    case Kind::kInvalidId:
      co_return error_response(400, "INVALID_TENANT_ID");
    case Kind::kUnavailable:
      co_return error_response(400, done.error);
    case Kind::kFailed:
      co_return error_response(500, done.error);
    case Kind::kInitialized:
      break;
  }
  json::Value answer = json::Value::object();
  answer["status"] = "initialized";
  answer["version"] = std::string(kStateVersion);
  co_return json_response(200, answer);
}

}  // namespace velk::http::routes
