#pragma once

#include <csignal>
#include <optional>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

// Helpers of the end-to-end tests that talk to one running server. Test code only.
namespace velk::testing {

// A client of one server with fixed headers; each call opens a connection of its own. A request
// that gets no answer fails the test and yields an empty response.
class Client {
 public:
  Client(const ServerProcess& server, HeaderList headers)
      : port_(server.port()), headers_(std::move(headers)) {}

  HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                    HeaderList more = {}) const {
    HeaderList headers = headers_;
    headers.insert(headers.end(), more.begin(), more.end());
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    std::optional<HttpResponse> answer =
        http_request("127.0.0.1", port_, method, target, headers, body);
    EXPECT_TRUE(answer) << method << " " << target;
    return answer.value_or(HttpResponse{});
  }
  HttpResponse post(std::string_view target, std::string_view body) const {
    return call("POST", target, body);
  }

 private:
  std::uint16_t port_;
  HeaderList headers_;
};

// Kills the server without its shutdown flush, as a crash would.
inline void crash(ServerProcess& server) {
  server.send_signal(SIGKILL);
  EXPECT_TRUE(server.wait_exit().has_value());
}

}  // namespace velk::testing
