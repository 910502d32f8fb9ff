#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "http/message/http_message.hpp"

// Every answer of the server, success or failure, is built here.
namespace velk::http::message {

// The response with status `status`, the one header "Content-Type: application/json" and the
// compact JSON text of `value` as body (object keys in ascending byte order, no white space, no
// final line break). Never fails.
[[nodiscard]] Response json_response(std::uint16_t status, const json::Value& value);
// The same answer for a body the caller has written as compact JSON itself, for an answer too
// large to build as a value first.
[[nodiscard]] Response json_text_response(std::uint16_t status, std::string text);

// The shape of every error answer: "error" always, the other members only when set. Build it
// with designated initialisers: `error_response(403, {.error = "PERMISSION_DENIED", .hint = h})`.
struct ErrorBody {
  std::string error;                                  // an upper-case code, or a failure text
  std::optional<std::string> message = std::nullopt;  // a sentence for people
  std::optional<std::string> hint = std::nullopt;     // what the caller can do about it
  std::optional<std::string> reason = std::nullopt;   // a lower-case sub-code for programs
  std::optional<std::string> detail = std::nullopt;   // the underlying failure text
};

// The JSON object of `body`; a route adds its case members to it before answering.
[[nodiscard]] json::Value to_json(const ErrorBody& body);

// json_response(status, to_json(body)).
[[nodiscard]] Response error_response(std::uint16_t status, const ErrorBody& body);
// json_response(status, {"error": error}).
[[nodiscard]] Response error_response(std::uint16_t status, std::string_view error);

}  // namespace velk::http::message
