#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

// The HTTP request and response as the router and the handlers see them. The server converts
// between these records and the wire at the connection, so nothing above it includes the HTTP
// library.
namespace velk::http::message {

// One header field as received or to be sent; names keep the sender's letter case.
struct Header {
  std::string name;
  std::string value;
};

using Headers = std::vector<Header>;

// The body of one request, read at most once, while the router call for the request runs.
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // Collects the whole body when it is at most `limit` bytes. Fails with
  // body_too_large_error(length, limit) when it is longer (the length is the count known when
  // reading stopped: the declared length, or the bytes received so far), with
  // read_body_error(cause) when the transport fails, and with read_body_error("body already
  // read") on a second call.
  virtual boost::asio::awaitable<Result<std::string>> read(std::uint64_t limit) = 0;

  // The body a piece at a time, for a reader that streams it elsewhere: the next piece, the
  // empty text once all of it has come. Fails as read() does, once more than `limit` bytes in
  // all are declared or have come; a read() after it, or it after a read(), fails with
  // read_body_error("body already read"). This default hands over the whole of read(limit) as
  // one piece.
  virtual boost::asio::awaitable<Result<std::string>> read_piece(std::uint64_t limit);

 private:
  bool whole_piece_given_ = false;
};

// A body held in memory: for tests and for requests made inside the process.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<Result<std::string>> read(std::uint64_t limit) override;

 private:
  std::string bytes_;
  bool read_ = false;
};

struct Request {
  std::string method;  // the request line's method token, as sent ("GET", "PATCH", ...)
  std::string target;  // the request target as sent: path and query, not decoded
  Headers headers;     // in the order received
  std::shared_ptr<BodyReader> body;  // nullptr: no body
  // The client's IP address as text ("127.0.0.1", "::1", "::ffff:10.0.0.2"); the empty text when
  // the connection's peer could not be read. Absent only for a request made inside the process.
  std::optional<std::string> peer_address;
};

// The body of a response made while it is sent, for an answer too large to hold: the server
// asks for one piece after another and writes each before it asks for the next, so that at most
// one piece is held at a time. Nothing else may call it while the server sends it.
class BodySource {
 public:
  virtual ~BodySource() = default;

  // The next piece of the body, the empty text once all of it has been given (and after that).
  // A failure ends the body where it stands: the head and the pieces before it are already on
  // their way, so the server closes the connection instead of ending the body well-framed.
  virtual boost::asio::awaitable<Result<std::string>> next() = 0;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;  // framing headers (Content-Length, Connection) are the server's
  std::string body;
  // When set, the body is what this source gives and `body` is not sent: chunked to an HTTP/1.1
  // request, without a length and closed after it to an HTTP/1.0 one.
  std::shared_ptr<BodySource> stream = nullptr;
};

// The whole body of `response`: `body`, or every piece of `stream` gathered (which empties the
// source). For callers inside the process and tests; fails with the source's failure.
boost::asio::awaitable<Result<std::string>> gather_body(Response& response);

// "Body too large: {} bytes > {} bytes" with the body's length and the limit, of kind
// kBodyTooLarge.
[[nodiscard]] Error body_too_large_error(std::uint64_t length, std::uint64_t limit);
// "read body: {}" with the transport's error text.
[[nodiscard]] Error read_body_error(std::string_view cause);

}  // namespace velk::http::message
