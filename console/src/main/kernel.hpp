#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "main/output.hpp"

// The console's only way to the server: plain HTTP/1.1 to 127.0.0.1 with the token in both token
// headers, one blocking request at a time.
namespace dorn_ctl {

struct KernelClient {
  std::string base_url;  // "http://127.0.0.1:<port>", no trailing slash
  std::string token;     // sent unchanged, also when empty

  [[nodiscard]] static KernelClient make(std::uint16_t port, std::string token);
};

struct KernelAnswer {
  long status = 0;
  nlohmann::json body;  // null when the body was empty or not one JSON document
};

// The largest answer body kernel_request takes.
inline constexpr std::size_t kAnswerCap = std::size_t{1} << 20;

// Nothing when `token` can travel as a header value. A C0 control (U+0000..U+001F) or DEL would
// end or split the header line, so such a token is CtlError "token from {origin} refused: control
// character U+000D at byte 4; nothing was sent" (exit code 1), naming the first one and never the
// token's text. Every other byte, UTF-8 or not, is sent unchanged.
[[nodiscard]] tl::expected<void, CtlError> check_token(std::string_view token,
                                                       std::string_view origin);

// Sends `method` to base_url + path (plain concatenation) with "x-velk-internal-token" and then
// "x-admin-token" carrying the token, and, with a body, "Content-Type: application/json" and the
// body in compact form. A new connection per call; no proxy; http only; redirects are not
// followed (a 3xx is an answer), so the token never leaves the loopback server. 30 s to connect,
// and 30 s more for the whole answer once connected.
// Any HTTP answer of at most kAnswerCap body bytes is a result. A token that check_token refuses
// is its CtlError, before any connection. No answer, or a body over the cap (the transfer stops
// there): CtlError "kernel unreachable: {e}" ("answer larger than 1 MiB"), exit code 1.
[[nodiscard]] tl::expected<KernelAnswer, CtlError> kernel_request(
    const KernelClient& client, std::string_view method, std::string_view path,
    const std::optional<nlohmann::json>& body = std::nullopt);

// GET /health: the body (null when not JSON) on status 200; any other status is CtlError
// "health: HTTP {status}" with exit code 1; failures of kernel_request pass unchanged.
[[nodiscard]] tl::expected<nlohmann::json, CtlError> kernel_health(const KernelClient& client);

}  // namespace dorn_ctl
