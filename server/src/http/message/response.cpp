/*
 * Builds the JSON answers and collects streamed bodies into one string. The error and value forms
 * all pass through json_text_response, so status, content type and body are set in a single place.
 */
#include "http/message/response.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace velk::http::message {

Response json_response(std::uint16_t status, const json::Value& value) {
  return json_text_response(status, json::dump(value));
}

Response json_text_response(std::uint16_t status, std::string text) {
  Response response;
  response.status = status;
  response.headers.push_back(Header{"Content-Type", "application/json"});
  response.body = std::move(text);
  return response;
}

// An empty piece marks the end of the stream. A failed piece ends the call with its error and
// drops what was gathered. Without a stream the body is copied, so the response keeps its own.
boost::asio::awaitable<Result<std::string>> gather_body(Response& response) {
  if (!response.stream) co_return response.body;
  std::string whole;
  for (;;) {
    Result<std::string> piece = co_await response.stream->next();
    if (!piece) co_return fail(std::move(piece.error()));
    if (piece->empty()) co_return whole;
    whole += *piece;
  }
}

json::Value to_json(const ErrorBody& body) {
  json::Value out = json::Value::object();
  out["error"] = body.error;
  if (body.message) out["message"] = *body.message;
  if (body.hint) out["hint"] = *body.hint;
  if (body.reason) out["reason"] = *body.reason;
  if (body.detail) out["detail"] = *body.detail;
  return out;
}

Response error_response(std::uint16_t status, const ErrorBody& body) {
  return json_response(status, to_json(body));
}

Response error_response(std::uint16_t status, std::string_view error) {
  json::Value out = json::Value::object();
  out["error"] = std::string(error);
  return json_response(status, out);
}

}  // namespace velk::http::message
