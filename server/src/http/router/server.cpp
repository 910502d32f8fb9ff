#include "http/router/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "base/log.hpp"
#include "envcfg/envcfg.hpp"
#include "http/message/date.hpp"
#include "http/message/response.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace velk::http::router {
namespace {

using message::Response;

constexpr std::size_t kHeadLimit = 417792;
constexpr std::size_t kReadChunk = 64 * 1024;
// The room of a chunked body's first read; the first block doubles from it up to kReadChunk.
constexpr std::size_t kFirstChunkedRoom = 4 * 1024;
// Request bytes still read and dropped after an answer with "Connection: close", so that the
// close does not become a reset that could destroy the answer before the client has read it.
constexpr std::size_t kLingerLimit = 1024 * 1024;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Beast stores a field's name and value with 16-bit offsets (two bytes of them taken by the
// separator), and says "too large" by throwing from inside its read operation, where no task can
// catch it.
constexpr std::size_t kMaxFieldBytes = 65533;
// While out of descriptors, how long the accept loop waits before it tries again when no
// connection closes meanwhile.
constexpr auto kAcceptRetry = std::chrono::seconds(1);

constexpr auto logger = &velk::log::logger<"velk_core::http::router">;

// The request parser with a field size check of its own: a field past kMaxFieldBytes (in the
// head or in a chunked body's trailer) fails the parse with header_limit instead of throwing.
class Parser final : public bhttp::request_parser<bhttp::buffer_body> {
 private:
  void on_field_impl(bhttp::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

using Clock = std::chrono::steady_clock;

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), stall_timer(socket.get_executor()) {}

  // The socket's executor is the connection's strand: the connection task, its router calls and
  // the shutdown's notice all run there, so the fields below need no lock.
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  // Waiting for a request head or lingering before the close: a shutdown closes it at once.
  bool idle = false;
  // A request body is being read, and when its last bytes arrived: a draining server closes a
  // body that stalls.
  bool reading_body = false;
  Clock::time_point body_progress{};
  asio::steady_timer stall_timer;
};

// Cancels the connection's socket operations when `after` passes before the deadline is
// destroyed. Built and destroyed on the connection's strand.
class Deadline {
 public:
  Deadline(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds after)
      : timer_(connection->socket.get_executor(), after), armed_(std::make_shared<bool>(true)) {
    timer_.async_wait([connection, armed = armed_](error_code error) {
      if (error || !*armed) return;
      error_code ignored;
      connection->socket.cancel(ignored);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    *armed_ = false;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> armed_;
};

std::chrono::milliseconds idle_timeout() {
  return std::chrono::milliseconds(envcfg::http_idle_timeout_ms());
}

std::chrono::milliseconds head_timeout() {
  return std::chrono::milliseconds(envcfg::http_head_timeout_ms());
}

// RLIMIT_NOFILE's soft limit as this process runs with it; unlimited reads as the largest value.
std::uint64_t open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// A strand over the I/O context. Built on the context's own executor type when it is one, so
// that the strand fits inside the type-erased executor: no shared heap object per copy, and
// no reference count that ThreadSanitizer cannot follow (Asio orders that one with a fence).
asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  if (const auto* context = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*context);
  }
  return asio::make_strand(executor);
}

// Everything the server's tasks share. The acceptor, the drain timer and the fields marked
// "strand" are used on `strand` only.
struct ServerState {
  ServerState(asio::any_io_executor executor, Dispatch d)
      : io(std::move(executor)),
        strand(new_strand(io)),
        acceptor(strand),
        drained(strand),
        dispatch(std::move(d)) {}

  asio::any_io_executor io;
  asio::any_io_executor strand;
  tcp::acceptor acceptor;
  asio::steady_timer drained;  // cancelled when the last connection leaves a draining server
  // Cancelled when a connection closes while accepting is paused.
  asio::steady_timer resume{strand};
  const Dispatch dispatch;
  std::string address;
  std::uint16_t port = 0;

  std::unordered_set<std::shared_ptr<Connection>> connections;  // strand
  bool draining = false;                                        // strand
  bool accept_paused = false;                                   // strand
  // A shortage of descriptors was logged and has not ended yet: while connections come and go
  // around the limit, one warning stands for the whole episode.
  bool shortage_logged = false;  // strand
  // Set before any connection hears of the shutdown, so that a connection never answers with
  // keep-alive after another one has already been closed for it.
  std::atomic<bool> stopping{false};
};

// During a graceful shutdown a request whose body has made no progress for `limit` is cut off
// (its read fails and the connection closes), so that a client that stopped sending cannot hold
// the shutdown forever. A request whose body is complete is never cut. Runs on the connection's
// strand; the timer is cancelled when the connection ends.
void watch_body_stall(std::shared_ptr<Connection> connection, std::chrono::milliseconds limit) {
  if (!connection->socket.is_open()) return;
  Clock::duration wait = limit;
  if (connection->reading_body) {
    const Clock::duration quiet = Clock::now() - connection->body_progress;
    if (quiet >= limit) {
      error_code ignored;
      connection->socket.cancel(ignored);
      return;
    }
    wait = limit - quiet;
  }
  connection->stall_timer.expires_after(wait);
  connection->stall_timer.async_wait([connection, limit](error_code error) {
    if (error) return;
    watch_body_stall(connection, limit);
  });
}

void begin_shutdown(const std::shared_ptr<ServerState>& server) {
  if (server->draining) return;
  server->draining = true;
  server->stopping = true;
  logger()->info("[server] Graceful shutdown initiated");
  error_code ignored;
  server->acceptor.close(ignored);
  server->resume.cancel();
  const std::chrono::milliseconds stall_limit = head_timeout();
  for (const std::shared_ptr<Connection>& connection : server->connections) {
    asio::post(connection->socket.get_executor(), [connection, stall_limit] {
      if (connection->idle) {
        error_code ignored_cancel;
        connection->socket.cancel(ignored_cancel);
        return;
      }
      watch_body_stall(connection, stall_limit);
    });
  }
  server->drained.cancel();
}

void forget_connection(const std::shared_ptr<ServerState>& server,
                       std::shared_ptr<Connection> connection) {
  asio::post(server->strand, [server, connection = std::move(connection)] {
    server->connections.erase(connection);
    if (server->accept_paused) server->resume.cancel();
    if (server->draining && server->connections.empty()) server->drained.cancel();
  });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The body of the request in progress, read from the connection on demand.
class ConnectionBody final : public message::BodyReader {
 public:
  ConnectionBody(std::shared_ptr<Connection> connection, std::shared_ptr<Parser> parser,
                 bool expects_continue)
      : connection_(std::move(connection)),
        parser_(std::move(parser)),
        expects_continue_(expects_continue) {}

  asio::awaitable<Result<std::string>> read(std::uint64_t limit) override {
    Result<bool> started = co_await start_body(limit);
    if (!started) co_return tl::unexpected(std::move(started.error()));
    if (!*started) co_return std::string();
    const boost::optional<std::uint64_t> declared = parser_->content_length();
    if (declared) co_return co_await read_declared(static_cast<std::size_t>(*declared));
    co_return co_await read_chunked(limit);
  }

  asio::awaitable<Result<std::string>> read_piece(std::uint64_t limit) override {
    if (finished_) co_return tl::unexpected(message::read_body_error("request finished"));
    if (!streaming_) {
      streaming_ = true;
      Result<bool> started = co_await start_body(limit);
      if (!started) co_return tl::unexpected(std::move(started.error()));
      if (!*started) co_return std::string();
      // As for a declared body: room for a whole chunk per system call, not 512 bytes.
      connection_->buffer.reserve(kReadChunk);
      piece_buffer_ = chunk_buffer();
    }
    std::string piece;
    while (piece.empty() && !parser_->is_done()) {
      const auto [error, got] = co_await read_chunk(piece_buffer_.get(), kReadChunk);
      piece.assign(piece_buffer_.get(), got);
      if (error) co_return read_failure(error);
      streamed_ += got;
      if (streamed_ > limit) {
        broken_ = true;
        co_return tl::unexpected(message::body_too_large_error(streamed_, limit));
      }
    }
    co_return piece;
  }

  // What comes before a body's first byte is read, the size check and the "100 Continue": true
  // when there is a body to read, false when there is none; fails as read() does.
  asio::awaitable<Result<bool>> start_body(std::uint64_t limit) {
    if (finished_) co_return tl::unexpected(message::read_body_error("request finished"));
    if (consumed_) co_return tl::unexpected(message::read_body_error("body already read"));
    consumed_ = true;
    if (parser_->is_done()) co_return false;
    const boost::optional<std::uint64_t> declared = parser_->content_length();
    if (declared && *declared > limit) {
      broken_ = true;
      co_return tl::unexpected(message::body_too_large_error(*declared, limit));
    }
    const error_code continue_error = co_await send_continue();
    if (continue_error) {
      broken_ = true;
      co_return tl::unexpected(message::read_body_error(continue_error.message()));
    }
    co_return true;
  }

  // Called when the router call has ended: later reads fail.
  void finish() noexcept { finished_ = true; }

  // Reads and drops what the router left unread, up to `limit` bytes. True when the connection
  // can carry the next request.
  asio::awaitable<bool> discard_rest(std::uint64_t limit) {
    if (broken_) co_return false;
    if (parser_->is_done()) co_return true;
    // A client that waits for "100 Continue" may never send the body it announced.
    if (expects_continue_ && !continue_sent_) co_return false;
    const boost::optional<std::uint64_t> declared = parser_->content_length();
    if (declared && *declared > limit) co_return false;
    const std::unique_ptr<char[]> chunk = chunk_buffer();
    std::uint64_t dropped = 0;
    while (!parser_->is_done()) {
      const auto [error, got] = co_await read_chunk(chunk.get(), kReadChunk);
      dropped += got;
      if (error == bhttp::error::header_limit) fields_too_large_ = true;
      if (error || dropped > limit) co_return false;
    }
    co_return true;
  }

  // A trailer field was past the size limit: the request is answered 431, whatever the route
  // said.
  [[nodiscard]] bool fields_too_large() const noexcept { return fields_too_large_; }

 private:
  asio::awaitable<error_code> send_continue() {
    if (!expects_continue_ || continue_sent_) co_return error_code();
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const auto [error, written] =
        co_await asio::async_write(connection_->socket, asio::buffer(kContinue), kAwait);
    co_return error;
  }

  // Left unfilled: the parser writes what it reads, and zeroing 64 KiB for every body cost a few
  // percent of an append's CPU.
  static std::unique_ptr<char[]> chunk_buffer() {
    return std::make_unique_for_overwrite<char[]>(kReadChunk);
  }

  // A body of known length is read straight into the string it is answered in. The string grows
  // a piece at a time, so a client that announces a large body and sends little of it holds
  // little; and no 64 KiB staging block is taken and freed per request, which on a thread's own
  // malloc arena made every free of it give the pages back and the next request fault them in.
  asio::awaitable<Result<std::string>> read_declared(std::size_t declared) {
    std::string bytes;
    bytes.reserve(declared);
    // Beast receives into the connection's buffer no more than its spare room, and at least 512
    // bytes: with the room a request head leaves, a long body arrived 512 bytes per system call
    // and wake-up. A body that fits a chunk keeps the buffer as it is.
    if (declared > kReadChunk) connection_->buffer.reserve(kReadChunk);
    while (!parser_->is_done()) {
      const std::size_t filled = bytes.size();
      const std::size_t room = std::min(kReadChunk, declared - filled);
      bytes.resize(filled + room);
      const auto [error, got] = co_await read_chunk(bytes.data() + filled, room);
      bytes.resize(filled + got);
      if (error) co_return read_failure(error);
      if (got == 0 && room == 0 && !parser_->is_done()) {
        broken_ = true;
        co_return tl::unexpected(message::read_body_error("body longer than its Content-Length"));
      }
    }
    co_return bytes;
  }

  // A chunked body's length is unknown, so it is received into blocks of a read piece each and
  // joined once at the end. Growing one string instead doubled it a dozen times for a 20 MB body,
  // every step a fresh mapping faulted in page by page and copied into: a third more pages
  // touched than the blocks and the joined string together. A body of less than a block is that
  // block, which starts at kFirstChunkedRoom and doubles with what has come, so that a small
  // body takes little. The parser is left lazy: an eager one stores the chunks it has and then
  // waits for the next size line, so a client that stopped past the limit would not be refused.
  asio::awaitable<Result<std::string>> read_chunked(std::uint64_t limit) {
    // Beast receives into the connection's buffer no more than its spare room: after a head,
    // 512 bytes per system call.
    connection_->buffer.reserve(kReadChunk);
    std::vector<std::string> full;  // blocks of kReadChunk bytes, all of them body
    std::string block;
    std::size_t filled = 0;  // the bytes of `block` that are body
    std::uint64_t total = 0;
    while (!parser_->is_done()) {
      if (filled == block.size()) {
        if (filled == kReadChunk) {
          full.push_back(std::move(block));
          block = std::string();
          filled = 0;
        }
        // Each byte of room is cleared once, not once per read: a read ends at every chunk's
        // size line. Only the first block grows; the others are whole from the start.
        block.resize(full.empty() ? std::clamp(filled * 2, kFirstChunkedRoom, kReadChunk)
                                  : kReadChunk);
      }
      const auto [error, got] = co_await read_chunk(block.data() + filled, block.size() - filled);
      filled += got;
      total += got;
      if (error) co_return read_failure(error);
      if (total > limit) {
        broken_ = true;
        co_return tl::unexpected(message::body_too_large_error(total, limit));
      }
    }
    block.resize(filled);
    if (full.empty()) co_return block;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(total));
    for (const std::string& piece : full) bytes += piece;
    bytes += block;
    co_return bytes;
  }

  Result<std::string> read_failure(error_code error) {
    broken_ = true;
    fields_too_large_ = error == bhttp::error::header_limit;
    return tl::unexpected(message::read_body_error(error.message()));
  }

  // Reads the next piece of the body into `chunk` (`capacity` bytes), returning as soon as some
  // has arrived, so that a body that grows past the limit is noticed while it arrives; yields the
  // error and the bytes stored (possibly none, after a chunk header).
  asio::awaitable<std::pair<error_code, std::size_t>> read_chunk(char* chunk,
                                                                 std::size_t capacity) {
    bhttp::buffer_body::value_type& body = parser_->get().body();
    body.data = chunk;
    body.size = capacity;
    connection_->body_progress = Clock::now();
    // Bytes the connection already holds are parsed here, as Beast's read would parse them first;
    // but its read then completes through the executor, a wake-up of another thread for every
    // chunk's size line and every chunk's data, which cost small chunks more than their bytes.
    error_code error;
    bool parsed = false;
    if (connection_->buffer.size() > 0) {
      const std::size_t used = parser_->put(connection_->buffer.data(), error);
      connection_->buffer.consume(used);
      parsed = error != bhttp::error::need_more;
    }
    if (!parsed) {
      connection_->reading_body = true;
      const auto [read_error, ignored] = co_await bhttp::async_read_some(
          connection_->socket, connection_->buffer, *parser_, kAwait);
      connection_->reading_body = false;
      error = read_error;
    }
    if (error == bhttp::error::need_buffer) error = {};
    const std::size_t got = capacity - body.size;
    body.data = nullptr;
    body.size = 0;
    co_return std::pair{error, got};
  }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Parser> parser_;
  const bool expects_continue_;
  bool continue_sent_ = false;
  bool consumed_ = false;
  bool streaming_ = false;                // read_piece has begun
  std::uint64_t streamed_ = 0;            // the bytes read_piece has handed over
  std::unique_ptr<char[]> piece_buffer_;  // what read_piece receives into
  bool finished_ = false;
  // The body was refused or its reading failed: the rest of the stream cannot be trusted.
  bool broken_ = false;
  bool fields_too_large_ = false;
};

message::Request to_request(const bhttp::request<bhttp::buffer_body>& head,
                            std::shared_ptr<message::BodyReader> body) {
  message::Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  for (const auto& field : head) {
    request.headers.push_back(
        message::Header{std::string(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(body);
  return request;
}

Response fields_too_large_response() {
  return message::error_response(
      431, {.error = "REQUEST_HEADER_FIELDS_TOO_LARGE",
            .message = fmt::format("a header or trailer field is longer than {} bytes, or the "
                                   "request head is longer than {} bytes",
                                   kMaxFieldBytes, kHeadLimit)});
}

// The answer to a request whose Transfer-Encoding cannot be read, or nullopt.
std::optional<Response> check_transfer_encoding(const bhttp::request<bhttp::buffer_body>& head) {
  std::vector<std::string_view> values;
  const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) values.push_back(field->value());
  switch (transfer_coding_verdict(values)) {
    case TransferCoding::kNone:
    case TransferCoding::kChunked:
      return std::nullopt;
    case TransferCoding::kNotChunked:
      return message::error_response(
          400, {.error = "BAD_TRANSFER_ENCODING",
                .message = "a request's Transfer-Encoding must end in chunked"});
    case TransferCoding::kUnsupported:
      return message::error_response(
          501, {.error = "UNSUPPORTED_TRANSFER_ENCODING",
                .message = "no transfer coding other than chunked is supported"});
  }
  return std::nullopt;
}

// An HTTP/1.1 request names its host exactly once, an HTTP/1.0 one at most once: with two, the
// request is ambiguous about whom it is for, whatever the values. Nullopt when it is lawful.
std::optional<Response> check_host(const bhttp::request<bhttp::buffer_body>& head) {
  const auto [first, last] = head.equal_range(bhttp::field::host);
  const auto count = std::distance(first, last);
  if (count == 1 || (count == 0 && head.version() < 11)) return std::nullopt;
  return message::error_response(
      400, {.error = "BAD_HOST",
            .message = "an HTTP/1.1 request carries exactly one Host field, an HTTP/1.0 request "
                       "at most one"});
}

Response bad_request_line_response() {
  return message::error_response(
      400, {.error = "BAD_REQUEST_LINE",
            .message = "a request line is a method, a target and an HTTP version such as "
                       "HTTP/1.1, separated by single spaces"});
}

// The answer to a request head that the parser refused, or nullopt when the head failed for a
// reason no answer can reach (the peer closed or the deadline passed) or was too large (431).
std::optional<Response> refused_head_response(error_code error) {
  if (error.category() != make_error_code(bhttp::error::bad_method).category()) {
    return std::nullopt;
  }
  switch (static_cast<bhttp::error>(error.value())) {
    case bhttp::error::bad_content_length:
    case bhttp::error::multiple_content_length:
      return message::error_response(
          400, {.error = "BAD_CONTENT_LENGTH",
                .message = "a request's Content-Length is one decimal number of at most 19 "
                           "digits (a list only of that same number), and comes without "
                           "Transfer-Encoding"});
    case bhttp::error::bad_transfer_encoding:
      return message::error_response(
          400, {.error = "BAD_TRANSFER_ENCODING",
                .message = "a request's Transfer-Encoding is sent once and without "
                           "Content-Length"});
    case bhttp::error::bad_method:
    case bhttp::error::bad_target:
    case bhttp::error::bad_version:
      return bad_request_line_response();
    case bhttp::error::bad_line_ending:
    case bhttp::error::bad_field:
    case bhttp::error::bad_value:
    case bhttp::error::bad_obs_fold:
      return message::error_response(
          400, {.error = "MALFORMED_HEAD",
                .message = "the request head is not made of HTTP/1.1 field lines"});
    default:
      return std::nullopt;
  }
}

bool expects_continue(const bhttp::request<bhttp::buffer_body>& head) {
  const auto it = head.find(bhttp::field::expect);
  return head.version() >= 11 && it != head.end() &&
         equals_ignoring_case(it->value(), "100-continue");
}

// The head of a response whose body comes from its source, then each piece as it is made: as
// one chunk each to an HTTP/1.1 client, as plain bytes to an HTTP/1.0 one (whose answer has no
// length, so the caller closes the connection after it). A piece that fails leaves the body
// unended: the caller closes the connection, and the client sees a body cut short, never one
// that ends well.
asio::awaitable<bool> write_streamed(std::shared_ptr<Connection> connection, Response response,
                                     unsigned version, bool keep_alive, bool head_only) {
  const bool chunked = version != 10;
  bhttp::response<bhttp::empty_body> message;
  message.version(chunked ? 11 : 10);
  message.result(response.status);
  message.set(bhttp::field::date, message::http_date_now());
  for (const message::Header& header : response.headers) message.insert(header.name, header.value);
  message.keep_alive(keep_alive && chunked);
  message.chunked(chunked);
  bhttp::response_serializer<bhttp::empty_body> serializer(message);
  const auto [head_error, head_bytes] =
      co_await bhttp::async_write_header(connection->socket, serializer, kAwait);
  if (head_error) co_return false;
  if (head_only) co_return true;
  for (;;) {
    Result<std::string> piece = co_await response.stream->next();
    if (!piece) {
      logger()->warn("[server] streamed answer cut off after its head: {}", piece.error().text);
      co_return false;
    }
    if (piece->empty()) break;
    const std::string size_line = chunked ? fmt::format("{:x}\r\n", piece->size()) : std::string();
    const std::array<asio::const_buffer, 3> chunk = {
        asio::buffer(size_line), asio::buffer(*piece),
        asio::buffer(chunked ? std::string_view("\r\n") : std::string_view())};
    const auto [error, written] = co_await asio::async_write(connection->socket, chunk, kAwait);
    if (error) co_return false;
  }
  if (chunked) {
    const auto [error, written] =
        co_await asio::async_write(connection->socket, asio::buffer("0\r\n\r\n", 5), kAwait);
    if (error) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> write_response(std::shared_ptr<Connection> connection, Response response,
                                     unsigned version, bool keep_alive, bool head_only) {
  if (response.stream) {
    const bool written = co_await write_streamed(std::move(connection), std::move(response),
                                                 version, keep_alive, head_only);
    co_return written;
  }
  bhttp::response<bhttp::string_body> message;
  message.version(version == 10 ? 10 : 11);
  message.result(response.status);
  message.set(bhttp::field::date, message::http_date_now());
  for (const message::Header& header : response.headers) message.insert(header.name, header.value);
  message.body() = std::move(response.body);
  message.keep_alive(keep_alive);
  message.prepare_payload();
  if (head_only) {
    bhttp::response_serializer<bhttp::string_body> serializer(message);
    const auto [error, written] =
        co_await bhttp::async_write_header(connection->socket, serializer, kAwait);
    co_return !error;
  }
  const auto [error, written] = co_await bhttp::async_write(connection->socket, message, kAwait);
  co_return !error;
}

// Ends a connection after an answer that said "Connection: close".
asio::awaitable<void> close_after_answer(std::shared_ptr<ServerState> server,
                                         std::shared_ptr<Connection> connection) {
  error_code error;
  connection->socket.shutdown(tcp::socket::shutdown_send, error);
  if (!error) {
    // A draining server closes at once: a peer that ignores the close must not hold it open.
    std::vector<char> scratch(kReadChunk);
    std::size_t dropped = 0;
    connection->idle = true;
    // A peer that neither sends nor closes would hold the descriptor for good.
    const Deadline linger(connection, head_timeout());
    while (!server->stopping && dropped < kLingerLimit) {
      const auto [read_error, got] =
          co_await connection->socket.async_read_some(asio::buffer(scratch), kAwait);
      if (read_error) break;
      dropped += got;
    }
  }
  connection->socket.close(error);
}

std::string_view buffered_text(const boost::beast::flat_buffer& buffer) {
  const auto bytes = buffer.data();
  return {static_cast<const char*>(bytes.data()), bytes.size()};
}

// Drops the empty lines (CRLF) that open the buffer: a client may follow a body with an extra
// line end, and a server ignores such lines before a request line (RFC 9112 section 2.2).
// Returns how many bytes went.
std::size_t drop_leading_empty_lines(boost::beast::flat_buffer& buffer) {
  const std::string_view text = buffered_text(buffer);
  std::size_t empty = 0;
  while (text.substr(empty, 2) == "\r\n") empty += 2;
  buffer.consume(empty);
  return empty;
}

// Reads until the buffer holds the end of the request line, or as much as a head may hold.
// Beast parses a request line only once the head's empty line has arrived, so a line that can
// never be a request line would otherwise wait for a head end that need not come. Each read's
// bytes are searched once, so a head sent a byte at a time costs no more than one sent whole.
asio::awaitable<error_code> read_request_line(std::shared_ptr<Connection> connection) {
  std::size_t searched = 0;
  for (;;) {
    const std::size_t dropped = drop_leading_empty_lines(connection->buffer);
    searched = searched > dropped ? searched - dropped : 0;
    if (buffered_text(connection->buffer).find('\n', searched) != std::string_view::npos ||
        connection->buffer.size() >= kHeadLimit) {
      break;
    }
    searched = connection->buffer.size();
    const auto [error, got] = co_await connection->socket.async_read_some(
        connection->buffer.prepare(boost::beast::read_size(connection->buffer, kReadChunk)),
        kAwait);
    connection->buffer.commit(got);
    if (error) co_return error;
  }
  co_return error_code();
}

asio::awaitable<void> dispatch_connection(std::shared_ptr<ServerState> server,
                                          std::shared_ptr<Connection> connection) {
  error_code peer_error;
  const tcp::endpoint peer = connection->socket.remote_endpoint(peer_error);
  const std::string peer_address = peer_error ? std::string() : peer.address().to_string();
  for (bool first = true;; first = false) {
    if (server->stopping) co_return;
    auto parser = std::make_shared<Parser>();
    parser->header_limit(kHeadLimit);
    // The body reader enforces the body limit itself, so that it can name the length.
    parser->body_limit(boost::none);
    connection->idle = true;
    if (!first && connection->buffer.size() == 0) {
      // Between requests of a kept-alive connection: wait for the next one's first bytes.
      const Deadline idle(connection, idle_timeout());
      const auto [wait_error] =
          co_await connection->socket.async_wait(tcp::socket::wait_read, kAwait);
      if (wait_error) co_return;
    }
    error_code head_error;
    RequestLine line = RequestLine::kIncomplete;
    {
      const Deadline head_deadline(connection, head_timeout());
      head_error = co_await read_request_line(connection);
      if (!head_error) line = request_line_verdict(buffered_text(connection->buffer));
      if (!head_error && line != RequestLine::kMalformed) {
        const auto [read_error, head_bytes] = co_await bhttp::async_read_header(
            connection->socket, connection->buffer, *parser, kAwait);
        head_error = read_error;
      }
    }
    connection->idle = false;
    // The head cannot be trusted past any of these refusals, so the connection ends after the
    // answer.
    std::optional<Response> refused;
    if (line == RequestLine::kMalformed) {
      refused = bad_request_line_response();
    } else if (head_error == bhttp::error::header_limit) {
      refused = fields_too_large_response();
    } else if (head_error) {
      refused = refused_head_response(head_error);
      if (!refused) co_return;
    }
    if (refused) {
      const unsigned head_version = parser->get().version() == 10 ? 10 : 11;
      const bool written =
          co_await write_response(connection, std::move(*refused), head_version, false, false);
      if (written) co_await close_after_answer(server, connection);
      co_return;
    }

    const bhttp::request<bhttp::buffer_body>& head = parser->get();
    const bool head_only = head.method() == bhttp::verb::head;
    const unsigned version = head.version();
    const bool client_keeps_alive = head.keep_alive();
    refused = check_transfer_encoding(head);
    if (!refused) refused = check_host(head);
    if (refused) {
      // The body's framing or the request's host is unknown, so nothing after this head can be
      // read as a request.
      const bool written =
          co_await write_response(connection, std::move(*refused), version, false, head_only);
      if (written) co_await close_after_answer(server, connection);
      co_return;
    }
    auto body = std::make_shared<ConnectionBody>(connection, parser, expects_continue(head));
    message::Request request = to_request(head, body);
    request.peer_address = peer_address;

    Result<Response> routed = co_await server->dispatch(std::move(request));
    body->finish();
    Response response = routed ? std::move(*routed) : failure_response(routed.error());

    bool keep_alive = client_keeps_alive && !server->stopping;
    if (keep_alive) {
      const bool clean = co_await body->discard_rest(envcfg::max_body_size());
      keep_alive = clean && !server->stopping;
    }
    if (body->fields_too_large()) {
      response = fields_too_large_response();
      keep_alive = false;
    }
    // A streamed answer to HTTP/1.0 has no length: only the close can end it.
    if (response.stream && version == 10) keep_alive = false;
    const bool written =
        co_await write_response(connection, std::move(response), version, keep_alive, head_only);
    if (!written) co_return;
    if (!keep_alive) {
      co_await close_after_answer(server, connection);
      co_return;
    }
  }
}

asio::awaitable<void> connection_task(std::shared_ptr<ServerState> server,
                                      std::shared_ptr<Connection> connection) {
  co_await dispatch_connection(server, connection);
  error_code ignored;
  connection->socket.close(ignored);
  connection->stall_timer.cancel();
}

bool is_connection_error(const error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::connection_refused || error == asio::error::interrupted ||
         error == asio::error::try_again || error == asio::error::would_block;
}

// A listener that cannot accept again; any other failure (out of descriptors or memory) passes.
bool is_fatal_accept_error(const error_code& error) {
  return error == asio::error::bad_descriptor || error == asio::error::not_socket ||
         error == asio::error::invalid_argument || error == asio::error::operation_not_supported;
}

// Waits until a connection closes, the shutdown starts or `longest` (none: no limit) has passed.
asio::awaitable<void> wait_for_resume(std::shared_ptr<ServerState> server,
                                      std::optional<asio::steady_timer::duration> longest) {
  if (longest) {
    server->resume.expires_after(*longest);
  } else {
    server->resume.expires_at(asio::steady_timer::time_point::max());
  }
  const auto [wait_error] = co_await server->resume.async_wait(kAwait);
  (void)wait_error;
}

asio::awaitable<Status> accept_loop(std::shared_ptr<ServerState> server) {
  logger()->info("[server] Velk Core listening on http://{}", server->address);
  const std::uint64_t descriptor_limit = open_file_limit();
  const std::uint64_t capacity = connection_capacity(descriptor_limit);
  // The episode ends once a tenth of the capacity is free again.
  const std::uint64_t low_water = capacity - capacity / 10;
  while (!server->draining) {
    if (server->connections.size() >= capacity) {
      // Accepting on would leave no descriptor for a core's files, and a group commit that
      // cannot open its segment retires the core.
      if (!server->shortage_logged) {
        server->shortage_logged = true;
        logger()->warn(
            "[server] {} connections open (descriptor limit {}): accepting paused until one "
            "closes",
            server->connections.size(), descriptor_limit);
      }
      server->accept_paused = true;
      co_await wait_for_resume(server, std::nullopt);
      server->accept_paused = false;
      continue;
    }
    auto [error, socket] = co_await server->acceptor.async_accept(new_strand(server->io), kAwait);
    if (server->draining) break;
    if (error == asio::error::operation_aborted) break;
    if (error) {
      if (is_connection_error(error)) continue;
      if (is_fatal_accept_error(error)) {
        logger()->error("[server] Server error: {}", error.message());
        co_return fail("Server error: {}", error.message());
      }
      if (!server->shortage_logged) {
        server->shortage_logged = true;
        logger()->warn("[server] accept failed ({}): accepting paused until a connection closes",
                       error.message());
      }
      server->accept_paused = true;
      co_await wait_for_resume(server, kAcceptRetry);
      server->accept_paused = false;
      continue;
    }
    if (server->shortage_logged && server->connections.size() < low_water) {
      server->shortage_logged = false;
      logger()->info("[server] Accepting connections again ({} open)", server->connections.size());
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket));
    server->connections.insert(connection);
    asio::co_spawn(connection->socket.get_executor(), connection_task(server, connection),
                   [server, connection](std::exception_ptr failure) {
                     if (failure) {
                       error_code ignored_close;
                       connection->socket.close(ignored_close);
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         logger()->error("[server] connection task failed: {}", e.what());
                       } catch (...) {
                         logger()->error("[server] connection task failed");
                       }
                     }
                     forget_connection(server, connection);
                   });
  }
  // Draining: requests in progress finish in their own time.
  while (!server->connections.empty()) {
    server->drained.expires_at(asio::steady_timer::time_point::max());
    // Cancelled, not expired, once the last connection has gone.
    const auto [wait_error] = co_await server->drained.async_wait(kAwait);
    (void)wait_error;
  }
  co_return Status{};
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

asio::awaitable<void> batch_task(asio::awaitable<Result<Response>> work,
                                 rt::OneShot<Result<Response>>::Sender answer) {
  Result<Response> response = co_await std::move(work);
  // A caller that went away no longer wants the answer; the work itself is done.
  answer.send(std::move(response));
}

}  // namespace

std::uint64_t connection_capacity(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve =
      std::max<std::uint64_t>(kMinDescriptorReserve, descriptor_limit / 4);
  return descriptor_limit > reserve ? descriptor_limit - reserve : 1;
}

namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

TransferCoding transfer_coding_verdict(std::span<const std::string_view> field_values) {
  std::vector<std::string_view> codings;
  for (std::string_view value : field_values) {
    while (true) {
      const std::size_t comma = value.find(',');
      std::string_view element = trim_ows(value.substr(0, comma));
      // A coding may carry parameters; only its name decides.
      if (const std::size_t semicolon = element.find(';'); semicolon != std::string_view::npos) {
        element = trim_ows(element.substr(0, semicolon));
      }
      if (!element.empty()) codings.push_back(element);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (field_values.empty()) return TransferCoding::kNone;
  if (codings.empty() || !equals_ignoring_case(codings.back(), "chunked")) {
    return TransferCoding::kNotChunked;
  }
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    // chunked may be applied only once, and last.
    if (equals_ignoring_case(codings[i], "chunked")) return TransferCoding::kNotChunked;
    if (!std::all_of(codings[i].begin(), codings[i].end(), is_token_char)) {
      return TransferCoding::kNotChunked;
    }
  }
  return codings.size() == 1 ? TransferCoding::kChunked : TransferCoding::kUnsupported;
}

RequestLine request_line_verdict(std::string_view buffered) {
  const std::size_t end = buffered.find('\n');
  if (end == std::string_view::npos) return RequestLine::kIncomplete;
  std::string_view line = buffered.substr(0, end);
  if (!line.ends_with('\r')) return RequestLine::kMalformed;
  line.remove_suffix(1);
  const std::size_t method_end = line.find(' ');
  if (method_end == 0 || method_end == std::string_view::npos) return RequestLine::kMalformed;
  const std::size_t target_end = line.find(' ', method_end + 1);
  if (target_end == method_end + 1 || target_end == std::string_view::npos) {
    return RequestLine::kMalformed;
  }
  const std::string_view version = line.substr(target_end + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool versioned = version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) &&
                         version[6] == '.' && digit(version[7]);
  return versioned ? RequestLine::kWellFormed : RequestLine::kMalformed;
}

Response failure_response(const Error& error) {
  switch (error.kind) {
    case ErrorKind::kBodyTooLarge:
      return message::error_response(413, error.text);
    case ErrorKind::kBadBody: {
      message::ErrorBody body;
      body.error = "INVALID_JSON";
      body.detail = error.text;
      return message::error_response(400, body);
    }
    case ErrorKind::kIo:
    case ErrorKind::kUnspecified:
      break;
  }
  return message::error_response(500, error.text);
}

struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

Result<Server> Server::bind(asio::any_io_executor executor, std::string_view host,
                            std::uint16_t port, Dispatch dispatch) {
  const std::string where = host.find(':') != std::string_view::npos
                                ? fmt::format("[{}]:{}", host, port)
                                : fmt::format("{}:{}", host, port);
  auto impl = std::make_shared<Impl>(executor, std::move(dispatch));
  error_code error;
  tcp::endpoint endpoint;
  const asio::ip::address address = asio::ip::make_address(std::string(host), error);
  if (!error) {
    endpoint = tcp::endpoint(address, port);
  } else {
    tcp::resolver resolver(executor);
    const auto results =
        resolver.resolve(std::string(host), std::to_string(port), tcp::resolver::passive, error);
    if (error) return fail("error binding to {}: {}", where, error.message());
    if (results.empty()) return fail("error binding to {}: {}", where, "no address found");
    endpoint = results.begin()->endpoint();
  }
  tcp::acceptor& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), error); error) {
    return fail("error binding to {}: {}", where, error.message());
  }
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), error); error) {
    return fail("error binding to {}: {}", where, error.message());
  }
  if (acceptor.bind(endpoint, error); error) {
    return fail("error binding to {}: {}", where, error.message());
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) {
    return fail("error binding to {}: {}", where, error.message());
  }
  const tcp::endpoint local = acceptor.local_endpoint(error);
  if (error) return fail("error binding to {}: {}", where, error.message());
  impl->port = local.port();
  impl->address = endpoint_text(local);
  return Server(std::move(impl));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::string Server::address() const { return impl_->address; }

std::uint16_t Server::port() const { return impl_->port; }

asio::awaitable<Status> Server::run() {
  std::shared_ptr<ServerState> server = impl_;
  Status outcome =
      co_await asio::co_spawn(server->strand, accept_loop(server), asio::use_awaitable);
  co_return outcome;
}

void Server::shutdown() {
  std::shared_ptr<ServerState> server = impl_;
  asio::post(server->strand, [server] { begin_shutdown(server); });
}

asio::awaitable<Result<Response>> spawn_batch_task(asio::awaitable<Result<Response>> work) {
  auto channel = rt::OneShot<Result<Response>>::make();
  // On the runtime's own executor rather than the caller's strand, so that the batch does not
  // share the lifetime or the serialisation of the connection that asked for it.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (rt::Runtime* runtime = rt::Runtime::current(); runtime != nullptr) {
    executor = runtime->executor();
  }
  rt::spawn(executor, batch_task(std::move(work), std::move(channel.first)));
  std::optional<Result<Response>> answer = co_await channel.second.receive();
  if (!answer) {
    json::Value body = json::Value::object();
    body["error"] = "batch task terminated";
    body["fatal"] = true;
    co_return message::json_response(500, body);
  }
  co_return std::move(*answer);
}

std::optional<std::string> slow_request_line(std::string_view method, std::string_view path,
                                             std::uint64_t elapsed_ms,
                                             const SlowRequestSettings& settings) {
  if (settings.enabled == 0 || elapsed_ms < settings.slow_ms) return std::nullopt;
  return fmt::format("[slow-request] {} {} took {}ms (threshold {}ms)", method, path, elapsed_ms,
                     settings.slow_ms);
}

SlowRequestGuard::SlowRequestGuard(std::string method_, std::string path_,
                                   SlowRequestSettingsSource settings_,
                                   std::chrono::steady_clock::time_point start_)
    : method(std::move(method_)), path(std::move(path_)), settings(settings_), start(start_) {}

SlowRequestGuard::~SlowRequestGuard() {
  try {
    log_slow_request(*this);
  } catch (...) {
    // The log line is a diagnostic; losing it must not end the request's task.
  }
}

void log_slow_request(const SlowRequestGuard& guard) {
  if (guard.settings == nullptr) return;
  const SlowRequestSettings settings = guard.settings();
  if (settings.enabled == 0) return;
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t elapsed_ms =
      now > guard.start
          ? static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - guard.start).count())
          : 0;
  if (const auto line = slow_request_line(guard.method, guard.path, elapsed_ms, settings)) {
    logger()->warn("{}", *line);
  }
}

}  // namespace velk::http::router
