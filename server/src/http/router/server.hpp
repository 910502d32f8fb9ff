#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/message/http_message.hpp"

// The HTTP/1.1 server: one listener, one task per connection, requests of a connection served
// one after the other inside its task, and a graceful shutdown that lets every request in
// progress finish, however long it takes.
namespace velk::http::router {

// The router of one request: a response, or a router failure that the connection turns into a
// response with failure_response. Called inside the connection's task, once per request;
// the request's body may be read only from that task and only until the returned awaitable
// completes. The request runs to its end even when the client disconnects meanwhile.
using Dispatch = std::function<boost::asio::awaitable<Result<message::Response>>(message::Request)>;

// The answer to a router failure, by its kind alone (the text only fills the body): kBodyTooLarge
// gives 413 {"error": text}; kBadBody gives 400 {"detail": text, "error": "INVALID_JSON"}; kIo and
// kUnspecified give 500 {"error": text}.
[[nodiscard]] message::Response failure_response(const Error& error);

// How many connections the server keeps open with `descriptor_limit` file descriptors: the limit
// less a reserve for the cores' files (a quarter of the limit, at least kMinDescriptorReserve),
// and at least one.
inline constexpr std::uint64_t kMinDescriptorReserve = 64;
[[nodiscard]] std::uint64_t connection_capacity(std::uint64_t descriptor_limit);

// What the values of a request's Transfer-Encoding fields, in order, make of its body.
enum class TransferCoding {
  kNone,         // no Transfer-Encoding field
  kChunked,      // exactly "chunked" (in any letter case, with white space and empty list items)
  kNotChunked,   // not ending in chunked, chunked twice, or not a list of codings: 400
  kUnsupported,  // a coding before the final chunked: 501
};
[[nodiscard]] TransferCoding transfer_coding_verdict(
    std::span<const std::string_view> field_values);

// What the first line of a connection's buffered request bytes is.
enum class RequestLine {
  kIncomplete,  // no line feed yet: more bytes are needed
  kWellFormed,  // a method, a target and "HTTP/d.d", separated by single spaces, ending in CRLF
  kMalformed,   // a finished line that is not a request line: 400
};
[[nodiscard]] RequestLine request_line_verdict(std::string_view buffered);

// A bound listener and the connections it serves. Thread-safe; the server's tasks keep what they
// need alive, so the object may be destroyed once run() has returned.
//
// Connections: HTTP/1.x with keep-alive and a request head of at most 417792 bytes, with fields
// of at most 65533 bytes (a longer head, header field or trailer field is answered 431 and the
// connection closes). A new connection's head must arrive within envcfg::http_head_timeout_ms, a
// kept-alive connection waits envcfg::http_idle_timeout_ms for its next request, and an answer
// with "Connection: close" lingers at most the head time-out; a request whose head has arrived
// is never cut short, except that a draining server closes a body that has made no progress for
// the head time-out. A head that cannot be read as a request is answered 400 with a JSON error
// body and the connection closes: a request line that is not "method SP target SP HTTP/d.d"
// (judged as soon as its line end arrives, without waiting for the rest of the head:
// BAD_REQUEST_LINE), a Content-Length that is not one decimal number or a list of that same
// number (BAD_CONTENT_LENGTH), an HTTP/1.1 request without exactly one Host field or an HTTP/1.0
// request with more than one (BAD_HOST), a Transfer-Encoding that does not end in chunked
// (BAD_TRANSFER_ENCODING), other malformed field lines (MALFORMED_HEAD); a coding before
// chunked is answered 501. Every answer carries a Date field (http_date_now). Accepting pauses
// while connection_capacity of the descriptor limit is open, and while accept fails for want
// of descriptors. A connection that fails otherwise (reset, end of stream inside a head) ends
// without an answer and without a log line. A request body that the router did not read is
// discarded before the answer when it fits
// the body size limit (envcfg::max_body_size); otherwise, and after a body refused as too large
// or unreadable, the answer carries "Connection: close" and the connection closes, so that the
// unread bytes are never taken for the next request.
class Server {
 public:
  // Binds a TCP listener on `host` (an IP address or a name to resolve) and `port` (0: a free
  // port) for tasks on `executor`, an executor of the multi-threaded I/O context. Fails with
  // "error binding to {}: {}" (host:port, system error text).
  [[nodiscard]] static Result<Server> bind(boost::asio::any_io_executor executor,
                                           std::string_view host, std::uint16_t port,
                                           Dispatch dispatch);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // The bound address as "127.0.0.1:18791" ("[::1]:18791" for IPv6) and its port.
  [[nodiscard]] std::string address() const;
  [[nodiscard]] std::uint16_t port() const;

  // Logs the listening line, accepts connections and spawns one task per connection until
  // shutdown() has been called and the last connection has closed; then returns success. When
  // accepting fails for good, logs "[server] Server error: {}" (error level) and returns
  // "Server error: {}". Transient accept failures (a connection aborted before it was accepted)
  // are retried at once; running out of descriptors pauses accepting (one warning per pause)
  // until a connection closes, or for at most a second. Call at most once.
  boost::asio::awaitable<Status> run();

  // Starts the graceful shutdown from any thread: logs "[server] Graceful shutdown initiated"
  // (the first call only), accepts nothing more, closes idle connections at once and lets each
  // busy one write the answer in progress with "Connection: close" and close. Remembered when
  // called before run(), which then returns as soon as it has started. Idempotent.
  void shutdown();

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Runs `work` as a task of its own on the caller's executor and completes with its answer.
// The task runs to its end even when the caller is dropped (a batch whose client went away is
// still carried out and committed); its answer is then discarded. When the task ends without
// a response (an exception escaped it) the answer is 500 {"error": "batch task terminated",
// "fatal": true}.
boost::asio::awaitable<Result<message::Response>> spawn_batch_task(
    boost::asio::awaitable<Result<message::Response>> work);

// ---- Slow-request log ----

// The two runtime settings the slow-request log reads: request_log_enabled (0: never log) and
// request_log_slow_ms (the threshold in milliseconds).
struct SlowRequestSettings {
  std::uint64_t enabled = 1;
  std::uint64_t slow_ms = 100;
};

// Reads the current settings; called once per finished request, so a change applies to the next
// request. The router passes the runtime settings lookup.
using SlowRequestSettingsSource = SlowRequestSettings (*)();

// "[slow-request] {} {} took {}ms (threshold {}ms)" when logging is enabled and `elapsed_ms` is at
// or above the threshold; otherwise nullopt.
[[nodiscard]] std::optional<std::string> slow_request_line(std::string_view method,
                                                           std::string_view path,
                                                           std::uint64_t elapsed_ms,
                                                           const SlowRequestSettings& settings);

// Created by the router when it starts on a request and dropped when its work on the request
// ends (an answer, a failure text, or the call being abandoned); its destructor runs
// log_slow_request.
struct SlowRequestGuard {
  SlowRequestGuard(std::string method, std::string path, SlowRequestSettingsSource settings,
                   std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
  SlowRequestGuard(const SlowRequestGuard&) = delete;
  SlowRequestGuard& operator=(const SlowRequestGuard&) = delete;
  ~SlowRequestGuard();

  std::string method;
  std::string path;  // without the query string
  SlowRequestSettingsSource settings;
  std::chrono::steady_clock::time_point start;
};

// Reads the settings from the guard's source and, when slow_request_line gives a line for the
// whole milliseconds since the guard's start (0 for a start in the future), logs it at warning
// level under velk_core::http::router. Never fails.
void log_slow_request(const SlowRequestGuard& guard);

}  // namespace velk::http::router
