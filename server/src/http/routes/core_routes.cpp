/*
 * Answers three administrative requests about whole cores by calling the registry, read and write
 * layers and turning what they return into JSON. Each handler is a coroutine that first moves what
 * it needs out of its by-value input. A listing failure is absorbed and a core that is not
 * resident becomes a 404, so core_delete alone passes a failure up through the Result.
 */
#include "http/routes/core_routes.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_read/reads.hpp"
#include "core_write/remove_core.hpp"
#include "http/message/response.hpp"
#include "tenant/core.hpp"
#include "tenant/registry.hpp"

namespace velk::http::routes {
using message::Response;

boost::asio::awaitable<Result<Response>> tenants_list(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  Result<std::vector<std::string>> ids = co_await tenant::list_core_ids(state->base_dir);
  json::Value tenants = json::Value::array();
  if (ids) {
    for (std::string& id : *ids) tenants.push_back(std::move(id));
  }
  json::Value answer = json::Value::object();
  // Read before the next line moves the array away; afterwards the size would be that of a
  // moved-from value.
  answer["count"] = tenants.size();
  answer["tenants"] = std::move(tenants);
  co_return message::json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> core_status(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  // core_id goes in as an lvalue because the answer repeats it below; state has its last use here
  // and is moved.
  const std::optional<core_read::ResidentStatus> s =
      co_await core_read::resident_status(std::move(state), core_id);
  if (!s) co_return message::error_response(404, "Tenant not loaded");
  json::Value answer = json::Value::object();
  answer["checkpoints"] = s->checkpoints;
  answer["deleted"] = s->deleted;
  answer["evicted"] = s->evicted;
  answer["initialized"] = s->initialized;
  answer["merkleRoot"] = s->merkle_root ? json::Value(*s->merkle_root) : json::Value(nullptr);
  answer["sessions"] = s->sessions;
  answer["tenantId"] = core_id;
  answer["totalMessages"] = s->total_messages;
  answer["twigs"] = s->twigs;
  co_return message::json_response(200, answer);
}

boost::asio::awaitable<Result<Response>> core_delete(message::RouteInput input) {
  app::AppStateHandle state = std::move(input.state);
  std::string core_id = std::move(input.core_id);
  if (core_id == tenant::kDefaultCoreId) {
    co_return message::error_response(400, "CANNOT_DELETE_DEFAULT_TENANT");
  }
  Result<core_write::RemovedCore> removed =
      co_await core_write::remove_core(std::move(state), core_id);
  if (!removed) co_return fail(std::move(removed.error()));
  // A reference into removed, not a copy. Both counts must be read before the certificate is moved
  // into the answer: a moved-from JSON value is null, and indexing it would put null in
  // messageCount and sessionCount.
  json::Value& certificate = removed->certificate;
  json::Value answer = json::Value::object();
  answer["deleted"] = true;
  answer["deletedAt"] =
      removed->deleted_at ? json::Value(*removed->deleted_at) : json::Value(nullptr);
  answer["messageCount"] = certificate["messageCount"];
  answer["sessionCount"] = certificate["sessionCount"];
  answer["certificate"] = std::move(certificate);
  answer["success"] = true;
  answer["tenantId"] = core_id;
  co_return message::json_response(200, answer);
}

}  // namespace velk::http::routes
