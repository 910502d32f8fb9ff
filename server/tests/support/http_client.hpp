#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small blocking HTTP/1.1 client over POSIX sockets, for end-to-end tests. Every read has a
// generous receive time-out, so that a server that never answers fails the test instead of
// hanging it.
namespace velk::testing {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or "(absent)".
  [[nodiscard]] std::string header(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The bytes of one request; adds Content-Length for a body, and "Host: 127.0.0.1" unless
// `headers` name a Host of their own.
[[nodiscard]] std::string format_request(std::string_view method, std::string_view target,
                                         const HeaderList& headers = {},
                                         std::string_view body = {});

// One TCP connection to `ip` (an IPv4 or IPv6 literal) and `port`.
class HttpConnection {
 public:
  HttpConnection(const std::string& ip, std::uint16_t port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }

  // Sends raw bytes; false when the connection is gone.
  bool send(std::string_view bytes);
  // Reads one response; nullopt when the connection closed or failed first. `head_only`: the
  // answer to a HEAD request, which has no body. A chunked body is given decoded (its framing
  // header stays in `headers`), and nullopt when the connection ends before its last chunk; a
  // body with neither a length nor chunks is read to the end of the connection.
  std::optional<HttpResponse> read_response(bool head_only = false);
  // send(format_request(...)), then read_response().
  std::optional<HttpResponse> request(std::string_view method, std::string_view target,
                                      const HeaderList& headers = {}, std::string_view body = {});
  // True when the server has closed the connection (a read returns end of stream).
  bool closed_by_peer();

 private:
  bool fill();
  // The next line without its CRLF; nullopt when the connection ends first.
  std::optional<std::string> read_line();
  std::optional<std::string> read_chunked_body();

  int fd_ = -1;
  std::string buffer_;
};

// One request on a connection of its own.
std::optional<HttpResponse> http_request(const std::string& ip, std::uint16_t port,
                                         std::string_view method, std::string_view target,
                                         const HeaderList& headers = {},
                                         std::string_view body = {});

}  // namespace velk::testing
