/*
 * Answers a request for one core's Merkle root by handing the state and core id to
 * core_read::merkle_root and shaping its result as JSON, or its error text as a 400.
 */
#include "http/routes/merkle_root.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core_read/integrity.hpp"
#include "http/message/response.hpp"
#include "http/routes/message_names.hpp"

namespace velk::http::routes {

boost::asio::awaitable<Result<Response>> handle_merkle_root(RouteInput input) {
  Result<core_read::MerkleRoot> merkle =
      co_await core_read::merkle_root(std::move(input.state), std::move(input.core_id));
  if (!merkle) co_return error_response(400, merkle.error().text);
  json::Value out = json::Value::object();
  out["dirty"] = merkle->dirty;
  out["leafCount"] = merkle->leaf_count;
  // An absent root becomes an explicit null, so the key stays in the body.
  out["merkleRoot"] = merkle->root ? json::Value(*merkle->root) : json::Value(nullptr);
  co_return json_response(200, out);
}

}  // namespace velk::http::routes
