/*
 * Checks the HTTP server from the outside, over real loopback connections, and checks its helper
 * functions directly with tables of inputs and expected results. In the connection tests the
 * fixture runs the server and the test routes on two I/O threads, while the test body plays a
 * blocking client on its own thread. The two sides meet through atomic counters, a promise that
 * tells when /slow was entered and a one-shot gate that lets it go on. A test calls start() first,
 * since only then is there a port to connect to, and TearDown shuts the server down before it
 * stops the threads.
 */
#include "http/router/server.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "fs/fs.hpp"
#include "http/message/date.hpp"
#include "http/message/request.hpp"
#include "http/message/response.hpp"
#include "rt/oneshot.hpp"
#include "support/http_client.hpp"

namespace velk::http::router {
namespace {

namespace asio = boost::asio;
using message::json_response;
using message::Request;
using message::Response;

// The body limit of the test routes, small enough to cross with a few bytes.
constexpr std::uint64_t kLimit = 10;
// The limit of /raw, which takes bodies several read pieces long.
constexpr std::uint64_t kRawLimit = 1 << 20;

using RawResponse = velk::testing::HttpResponse;

// The test-support loopback client on 127.0.0.1.
class Client : public velk::testing::HttpConnection {
 public:
  explicit Client(std::uint16_t port) : HttpConnection("127.0.0.1", port) {}

  // True when the server has closed the connection and sent nothing more.
  bool closed_by_server() { return closed_by_peer(); }
};

// `extra` is pasted in front of Content-Length as it stands, so it has to be whole field lines,
// each ending in CRLF. An empty body still declares "Content-Length: 0".
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\n{}Content-Length: {}\r\n\r\n{}", path, extra,
                     body.size(), body);
}

// The path goes into the request line unchanged, so a caller has to percent-encode spaces and the
// like itself, as the /fail requests do with "%20"; a raw space would break the request line.
std::string get(std::string_view path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path);
}

// One fixture serves one server and at most one /slow request: both the promise that /slow fulfils
// and the gate it waits at are good for a single use. Tests reach the server through sockets and
// its public methods, and look at the routes' counters only for what an answer cannot show, such
// as that a route did not run.
class ServerTest : public ::testing::Test {
 protected:
  // The gate is made before the threads start, so a route running on them finds it in place. The
  // threads can run before there is a server because work_ keeps io_.run() from returning while
  // nothing is queued.
  void SetUp() override {
    auto [sender, receiver] = rt::OneShot<bool>::make();
    release_slow_.emplace(std::move(sender));
    slow_gate_.emplace(std::move(receiver));
    // With two threads, tasks of different connections can run at the same moment, which is why
    // the routes count in atomics.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The order matters. Shutdown is asked for first, then the gate's sender is dropped so that a
  // /slow request still waiting there cannot hold run() back, and only then is the end of run()
  // awaited. A test that has already taken the outcome with run_.get() leaves the future invalid,
  // and this part is skipped.
  void TearDown() override {
    if (server_ && run_.valid()) {
      server_->shutdown();
      release_slow_.reset();
      run_.wait();
    }
    // By now run() has ended, or was not started, so the server object may go. The threads are
    // joined before the fixture's members are destroyed: they use io_, and destroying a thread
    // that is still joinable ends the process.
    server_.reset();
    work_.reset();
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }

  // Port 0 makes the system pick a free port, so tests do not compete for a fixed one; they ask
  // server_->port() for the result. The listener is bound when this returns, so a client may
  // connect at once, even if run() has not yet begun to accept.
  void start() {
    Result<Server> bound =
        Server::bind(io_.get_executor(), "127.0.0.1", 0,
                     [this](Request request) { return handle(std::move(request)); });
    ASSERT_TRUE(bound) << bound.error().text;
    server_.emplace(std::move(*bound));
    // The future becomes ready when run() completes and then holds its Status. Tests use it both
    // to see that the server is still running and to collect the outcome.
    run_ = asio::co_spawn(io_, server_->run(), asio::use_future);
  }

  // The test routes: /echo answers the JSON body it read within kLimit bytes; /fail fails with
  // the text of its "text" parameter, of the kind its "kind" parameter names; /slow answers once
  // the test releases it; /ignore answers without reading its body; /raw answers the bytes of
  // its body within kRawLimit; anything else is 404.
  asio::awaitable<Result<Response>> handle(Request request) {
    // The path is a view into request.target. It stays valid across the co_awaits below because
    // the request is a by-value parameter and so lives in the coroutine's frame until the answer
    // is returned.
    const std::string_view path = message::request_path(request.target);
    if (path == "/raw") {
      Result<std::string> body = co_await request.body->read(kRawLimit);
      // The error is handed on whole, with its kind, because the status of the answer is chosen
      // from the kind.
      if (!body) co_return tl::unexpected(body.error());
      co_return Response{.status = 200, .headers = {}, .body = std::move(*body)};
    }
    if (path == "/echo") {
      // Counted before the body is read, so that a test can tell a request has reached the route
      // while its body is still incomplete.
      ++echo_started_;
      Result<json::Value> body = co_await message::read_json_body(request.body, kLimit);
      if (!body) co_return tl::unexpected(body.error());
      json::Value out = json::Value::object();
      out["body"] = *body;
      out["method"] = request.method;
      co_return json_response(200, out);
    }
    if (path == "/fail") {
      const message::QueryMap query = message::parse_query(request.target);
      const std::optional<std::string_view> kind = message::query_value(query, "kind");
      // The text goes through a "{}" format instead of being the format itself, so braces in it
      // stay ordinary characters.
      if (kind == "too_large") co_return fail(ErrorKind::kBodyTooLarge, "{}", query.at("text"));
      if (kind == "bad_body") co_return fail(ErrorKind::kBadBody, "{}", query.at("text"));
      co_return fail("{}", query.at("text"));
    }
    if (path == "/slow") {
      // Tells the test that the request is inside the route, so a shutdown from then on meets a
      // busy connection. A promise can be set once only; a second /slow request in the same test
      // would throw here.
      slow_entered_.set_value();
      // The answer says true when a value came through the gate, whatever that value is, and false
      // when the wait ended without one.
      const std::optional<bool> released = co_await slow_gate_->receive();
      json::Value out = json::Value::object();
      out["slow"] = released.has_value();
      co_return json_response(200, out);
    }
    if (path == "/ignore") {
      ++ignored_;
      co_return json_response(200, json::Value::object());
    }
    json::Value out = json::Value::object();
    out["error"] = "NOT_FOUND";
    co_return json_response(404, out);
  }

  // io_ is declared ahead of the members that depend on it: work_ is initialised from its
  // executor, and members are destroyed in reverse order, so io_ outlives them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  // Optional because a Server comes only from bind(), and because TearDown has to destroy it at a
  // chosen moment, before the threads stop.
  std::optional<Server> server_;
  std::future<Status> run_;
  std::promise<void> slow_entered_;
  std::atomic<int> ignored_{0};       // requests answered by /ignore
  std::atomic<int> echo_started_{0};  // requests that reached /echo
  std::optional<rt::OneShot<bool>::Sender> release_slow_;
  std::optional<rt::OneShot<bool>::Receiver> slow_gate_;
};

// The table pairs texts with kinds they do not belong to, so an answer chosen by looking at the
// text would fail. An Error built from a text alone counts as unclassified and gives 500: "parse
// body: x" is 500 by itself and becomes 413 once its kind is kBodyTooLarge.
TEST(FailureResponseTest, ChoosesTheStatusByTheErrorsKindAndNeverByItsText) {
  struct Case {
    Error error;
    int status;
    const char* body;
  };
  const Case cases[] = {
      // The errors as the body reader makes them.
      {message::body_too_large_error(11, 10), 413,
       R"({"error":"Body too large: 11 bytes > 10 bytes"})"},
      {message::parse_json_body("{x").error(), 400,
       R"({"detail":"parse body: key must be a string at line 1 column 2","error":"INVALID_JSON"})"},
      {message::read_body_error("partial message"), 500,
       R"({"error":"read body: partial message"})"},
      // A text that reads like another kind's changes nothing.
      {Error{"Body too large: 11 bytes > 10 bytes"}, 500,
       R"({"error":"Body too large: 11 bytes > 10 bytes"})"},
      {Error{"parse body: x"}, 500, R"({"error":"parse body: x"})"},
      {Error{"parse body: x", ErrorKind::kBodyTooLarge}, 413, R"({"error":"parse body: x"})"},
      {Error{"Body too large: 11 bytes > 10 bytes", ErrorKind::kBadBody}, 400,
       R"({"detail":"Body too large: 11 bytes > 10 bytes","error":"INVALID_JSON"})"},
      {Error{"load failed: Body too large"}, 500, R"({"error":"load failed: Body too large"})"},
      {Error{""}, 500, R"({"error":""})"},
      {Error{"", ErrorKind::kBadBody}, 400, R"({"detail":"","error":"INVALID_JSON"})"},
      {Error{"", ErrorKind::kBodyTooLarge}, 413, R"({"error":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.text);
    const Response response = failure_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // The content type is the only field set here. Date and Connection belong to the connection,
    // which adds them when it writes the answer.
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].value, "application/json");
  }
}

// Every kind with one text: the answer each kind stands for. A store failure made by the file
// operations is answered as every unclassified failure is, its text unchanged.
TEST(FailureResponseTest, EveryKindHasItsOneAnswer) {
  test_support::TempDir dir;
  // Reading a directory as if it were a file is a simple way to get a genuine I/O failure: the
  // path exists, so the result is an error and not an empty optional.
  const Result<std::optional<std::string>> unreadable = fs::read_file_if_exists(dir.path());
  ASSERT_FALSE(unreadable);
  struct Case {
    Error error;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {Error{"x", ErrorKind::kUnspecified}, 500, R"({"error":"x"})"},
      {Error{"x", ErrorKind::kBodyTooLarge}, 413, R"({"error":"x"})"},
      {Error{"x", ErrorKind::kBadBody}, 400, R"({"detail":"x","error":"INVALID_JSON"})"},
      {Error{"x", ErrorKind::kIo}, 500, R"({"error":"x"})"},
      {unreadable.error(), 500, R"({"error":"Is a directory"})"},
  };
  for (const Case& c : cases) {
    // The kind is part of the trace because four of the five cases share the text "x" and could
    // not be told apart by it.
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.error.kind) << " " << c.error.text);
    const Response response = failure_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  EXPECT_EQ(unreadable.error().kind, ErrorKind::kIo);
}

// The steps share one connection, so each also checks the one before it: a body byte left unread
// or an answer cut wrongly would spoil the next exchange. Errors that leave the stream at a known
// place, such as a body that was read whole but is not JSON, must not close the connection.
TEST_F(ServerTest, KeepAliveCarriesSeveralRequestsIncludingErrorAnswers) {
  start();
  Client client(server_->port());
  ASSERT_TRUE(client.connected());

  struct Step {
    std::string request;
    int status;
    std::string body;
  };
  // An empty expected body stands for an INVALID_JSON answer whose detail is checked by its prefix
  // only. The body sent to /ignore is itself shaped like a request; were it left in the stream,
  // the next answer would belong to it. The chunked step joins "[1," and "2]" into five bytes, and
  // "1234567890" is exactly the ten that kLimit allows.
  const Step steps[] = {
      {post("/echo", R"({"a":1})"), 200, R"({"body":{"a":1},"method":"POST"})"},
      {post("/echo", "{x"), 400, ""},
      {get("/fail?text=core%20load%20failed"), 500, R"({"error":"core load failed"})"},
      {get("/fail?text=read%20body%3A%20x"), 500, R"({"error":"read body: x"})"},
      // The status follows the failure's kind, whatever its text looks like.
      {get("/fail?text=Body%20too%20large%3A%2011%20bytes%20%3E%2010%20bytes"), 500,
       R"({"error":"Body too large: 11 bytes > 10 bytes"})"},
      {get("/fail?text=parse%20body%3A%20x"), 500, R"({"error":"parse body: x"})"},
      {get("/fail?text=parse%20body%3A%20x&kind=too_large"), 413, R"({"error":"parse body: x"})"},
      {get("/fail?text=core%20load%20failed&kind=bad_body"), 400,
       R"({"detail":"core load failed","error":"INVALID_JSON"})"},
      {post("/echo", ""), 200, R"({"body":null,"method":"POST"})"},
      // A body the route never reads is dropped before the next request is parsed.
      {post("/ignore", "GET /echo HTTP/1.1\r\n\r\n"), 200, "{}"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n",
       200, R"({"body":[1,2],"method":"POST"})"},
      {post("/echo", "1234567890"), 200, R"({"body":1234567890,"method":"POST"})"},
      {get("/nowhere"), 404, R"({"error":"NOT_FOUND"})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request);
    client.send(step.request);
    const std::optional<RawResponse> response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, step.status);
    EXPECT_EQ(response->header("content-type"), "application/json");
    // "(absent)" is what the client reports for a field that was not sent. An HTTP/1.1 connection
    // stays open by default, so the answer needs no Connection field.
    EXPECT_EQ(response->header("connection"), "(absent)");
    if (step.body.empty()) {
      const json::Value body = nlohmann::json::parse(response->body);
      EXPECT_EQ(body.size(), 2u);
      EXPECT_EQ(body["error"], "INVALID_JSON");
      EXPECT_TRUE(body["detail"].get<std::string>().starts_with("parse body: "));
    } else {
      EXPECT_EQ(response->body, step.body);
    }
  }

  // Two requests sent at once are answered in order.
  client.send(post("/echo", "1") + post("/echo", "2"));
  // Both requests may arrive in one read, so bytes buffered beyond the end of the first have to be
  // kept and parsed as the second.
  const auto first = client.read_response();
  const auto second = client.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, R"({"body":1,"method":"POST"})");
  EXPECT_EQ(second->body, R"({"body":2,"method":"POST"})");

  // HEAD gets the head of the answer only, and the connection goes on.
  client.send("HEAD /nowhere HTTP/1.1\r\nHost: t\r\n\r\n");
  // The client has to be told, because the head announces a body that does not follow. The 21
  // bytes are the length of {"error":"NOT_FOUND"}, the body a GET would have received.
  const auto head = client.read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->header("content-length"), "21");
  client.send(get("/ignore"));
  // Had the server sent those 21 bytes after the HEAD answer, they would stand in front of this
  // response and it could not be read.
  const auto after_head = client.read_response();
  ASSERT_TRUE(after_head);
  EXPECT_EQ(after_head->body, "{}");
}

TEST_F(ServerTest, ClientWaitingForContinueGetsItWhenTheRouteReadsTheBody) {
  start();
  Client client(server_->port());
  // Only the head goes out. The client holds its four body bytes back until the interim answer
  // arrives, so a server that waited for the body first would leave both sides waiting.
  client.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  const auto interim = client.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.send("true");
  const auto final_answer = client.read_response();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->status, 200);
  EXPECT_EQ(final_answer->body, R"({"body":true,"method":"POST"})");
}

// A body a letter pattern long, so that a part out of place shows.
std::string patterned(std::size_t length) {
  std::string body(length, '\0');
  // 7 and 26 have no common factor, so the letters run a, h, o, v, c and so on through the whole
  // alphabet and repeat only after 26 bytes. A piece lost, doubled or moved by a distance that is
  // not a multiple of 26 therefore changes the text.
  for (std::size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  return body;
}

// A chunked POST of `body` in chunks of `chunk` bytes (the last one shorter), each size line in
// lower-case hex followed by `extension`, the final chunk by `trailer` (field lines, each ending
// in CRLF); `tail` comes where the final chunk would, which then is left out.
std::string chunked_post(std::string_view path, std::string_view body, std::size_t chunk,
                         std::string_view extension = "", std::string_view trailer = "",
                         std::optional<std::string_view> tail = std::nullopt) {
  std::string request =
      fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", path);
  // An empty body makes no chunk at all, leaving only the ending. substr stops at the end of the
  // body, and the size line is taken from the part itself: 70,001 bytes in chunks of 7 give 10,000
  // full chunks and one of size 1.
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string_view part = body.substr(at, chunk);
    request += fmt::format("{:x}{}\r\n{}\r\n", part.size(), extension, part);
  }
  // A given `tail` replaces the final chunk together with its extension and trailer, so a test can
  // end the stream with something malformed. Without it the request ends in "0", the extension,
  // the trailer lines and the empty line that closes the message.
  request += tail ? std::string(*tail) : fmt::format("0{}\r\n{}\r\n", extension, trailer);
  return request;
}

// Bodies longer than one read piece (64 KiB), sent in uneven parts, with either framing: each
// arrives byte for byte, and the connection carries the next request.
TEST_F(ServerTest, LongBodiesArriveWholeInEitherFramingWhateverTheirParts) {
  start();
  // 200,003 bytes fill three pieces of 65,536 and leave 3,395 over, so the body ends in the middle
  // of a piece.
  const std::string body = patterned(200'003);
  const std::string declared = fmt::format(
      "POST /raw HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  // The body is split into chunks of 70,000 and 130,003 bytes, written as 11170 and 1fbd3. Each is
  // longer than a read piece, so a chunk has to be carried over several reads.
  const std::string chunked = fmt::format(
      "POST /raw HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      70'000, body.substr(0, 70'000), body.size() - 70'000, body.substr(70'000));
  const struct {
    const char* name;
    const std::string& request;
    std::vector<std::size_t> parts;  // bytes per send; the rest goes last
  } cases[] = {
      {"declared, at once", declared, {}},
      {"declared, head and body apart", declared, {declared.size() - body.size()}},
      {"declared, uneven parts", declared, {100, 65'000, 1, 70'000, 13}},
      {"chunked, uneven parts", chunked, {90, 65'600, 3, 80'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    std::size_t sent = 0;
    for (const std::size_t part : c.parts) {
      client.send(std::string_view(c.request).substr(sent, part));
      sent += part;
    }
    client.send(std::string_view(c.request).substr(sent));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // Compared with == inside EXPECT_TRUE so that a failure prints the length and not two texts of
    // 200,003 bytes.
    EXPECT_TRUE(response->body == body) << response->body.size() << " bytes";
    // A further request on the same connection shows that the server stopped at exactly the last
    // byte of the body, neither leaving part of it nor reading beyond it.
    client.send(post("/echo", "1"));
    const auto next = client.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"body":1,"method":"POST"})");
  }
}

// Chunks of every size from one byte to past a read piece, sizes in either letter case, with
// extensions and trailers: the body arrives byte for byte, up to exactly the limit, and the
// connection carries the next request.
TEST_F(ServerTest, ChunkedBodiesArriveWholeWhateverTheirChunksExtensionsAndTrailers) {
  start();
  const std::string small = patterned(3'001);
  const std::string medium = patterned(300'007);
  const std::string at_limit = patterned(kRawLimit);
  struct Case {
    const char* name;
    std::string request;
    std::string body;  // what /raw answers
  };
  // Chunk sizes lie on both sides of the 64 KiB read piece, and two cases fill kRawLimit to the
  // byte. In the hand-written case "0000A" is 10 and "1B" is 27, the 26 letters and the
  // exclamation mark, so 37 bytes arrive; its "000" ends the body just as a single zero does.
  const Case cases[] = {
      {"1-byte chunks", chunked_post("/raw", small, 1), small},
      {"7-byte chunks", chunked_post("/raw", patterned(70'001), 7), patterned(70'001)},
      {"4 KiB chunks", chunked_post("/raw", medium, 4096), medium},
      {"64 KiB chunks", chunked_post("/raw", medium, 65'536), medium},
      {"chunks a byte past a read piece", chunked_post("/raw", medium, 65'537), medium},
      {"1 MiB chunk, exactly the limit", chunked_post("/raw", at_limit, kRawLimit), at_limit},
      {"64 KiB chunks, exactly the limit", chunked_post("/raw", at_limit, 65'536), at_limit},
      {"extensions on every size line",
       chunked_post("/raw", medium, 1000, R"(;name=value;flag;q="a b; c")"), medium},
      {"trailer fields", chunked_post("/raw", medium, 4096, "", "X-One: 1\r\nX-Two: two\r\n"),
       medium},
      {"upper-case and zero-padded sizes",
       "POST /raw HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0000A\r\n0123456789\r\n1B\r\nabcdefghijklmnopqrstuvwxyz!\r\n000\r\n\r\n",
       "0123456789abcdefghijklmnopqrstuvwxyz!"},
      {"no data at all", chunked_post("/raw", "", 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body == c.body)
        << response->body.size() << " bytes, not " << c.body.size();
    client.send(post("/echo", "1"));
    const auto next = client.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"body":1,"method":"POST"})");
  }

  // With the small limit of /echo: exactly the limit in one-byte chunks is read and parsed.
  Client client(server_->port());
  // Two quotes and eight digits make ten bytes, just kLimit. As one-byte chunks they take six
  // bytes each on the wire, so this passes only if the limit counts the data and leaves the
  // framing out.
  client.send(chunked_post("/echo", R"("12345678")", 1));
  const auto echoed = client.read_response();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, R"({"body":"12345678","method":"POST"})");
}

// A chunked body past the limit is refused with the bytes that had come, whatever its chunks and
// whatever follows them; a malformed chunk is a read failure. Either way the rest of the stream
// cannot be trusted and the connection closes.
TEST_F(ServerTest, ChunkedBodyPastTheLimitOrMalformedIsRefusedAndTheConnectionCloses) {
  start();
  const std::string past_limit = patterned(kRawLimit + 1);
  // The doubled braces are format escapes for single ones. The count in the text is the limit plus
  // one, 1,048,577.
  const std::string too_large =
      fmt::format(R"({{"error":"Body too large: {} bytes > {} bytes"}})", kRawLimit + 1, kRawLimit);
  const std::string bad_chunk = R"({"error":"read body: bad chunk"})";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // Two outcomes meet here. Crossing the limit gives 413, even when a malformed chunk follows,
  // since the limit is crossed first; broken framing below the limit gives 500 with the reader's
  // text. In "3" followed by "abcd" three bytes are taken as data and the "d" stands where the
  // line end has to be.
  const Case cases[] = {
      {"one byte past the limit in 64 KiB chunks", chunked_post("/raw", past_limit, 65'536), 413,
       too_large},
      {"one byte past the limit in one chunk", chunked_post("/raw", past_limit, kRawLimit + 1), 413,
       too_large},
      {"one byte past the limit in a chunk of its own", chunked_post("/raw", past_limit, kRawLimit),
       413, too_large},
      {"past the limit, then a malformed chunk",
       chunked_post("/raw", past_limit, 65'536, "", "", "zz\r\n\r\n"), 413, too_large},
      {"one byte past the small limit in one-byte chunks",
       chunked_post("/echo", R"("123456789")", 1), 413,
       R"({"error":"Body too large: 11 bytes > 10 bytes"})"},
      {"a size that is not hex", chunked_post("/raw", "", 1, "", "", "zz\r\nab\r\n0\r\n\r\n"), 500,
       bad_chunk},
      {"a size past 64 bits",
       chunked_post("/raw", "", 1, "", "", "1ffffffffffffffff\r\nab\r\n0\r\n\r\n"), 500, bad_chunk},
      {"data longer than its size", chunked_post("/raw", "", 1, "", "", "3\r\nabcd\r\n0\r\n\r\n"),
       500, bad_chunk},
      {"a malformed size after good chunks",
       chunked_post("/raw", patterned(10'000), 100, "", "", "-1\r\nab\r\n0\r\n\r\n"), 500,
       bad_chunk},
      {"an extension without a name",
       chunked_post("/raw", "", 1, "", "", "3;=x\r\nabc\r\n0\r\n\r\n"), 500,
       R"({"error":"read body: bad chunk extension"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    ASSERT_TRUE(client.connected());
    // A send can block when the socket buffers are full, and the server may stop reading a body it
    // has refused. Sending from a thread of its own lets this one read the answer meanwhile.
    std::thread sender([&client, &c] {
      // The server may close before the last bytes have gone.
      (void)client.send(c.request);
    });
    const auto response = client.read_response();
    // Joined before the first assertion, because a failed ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process.
    sender.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(ServerTest, DeclaredBodyAboveTheLimitIsRefusedBeforeItIsRead) {
  start();
  Client client(server_->port());
  // Only the head is sent: the answer must not wait for the announced megabyte.
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n");
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  // The text gives the declared length, for no byte of the body was sent: the refusal rests on
  // Content-Length alone.
  EXPECT_EQ(response->body, R"({"error":"Body too large: 1000000 bytes > 10 bytes"})");
  // The unread body would otherwise be taken for the next request.
  EXPECT_EQ(response->header("connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(ServerTest, ChunkedBodyStopsBeingCollectedOncePastTheLimit) {
  start();
  Client client(server_->port());
  // No final chunk: the server has to stop on its own once more than the limit has arrived.
  client.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\n\"12345\r\n6\r\n67890\"\r\n");
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  // The count is what had arrived when collecting stopped: past the limit, at most all sent.
  const std::string_view prefix = R"({"error":"Body too large: )";
  const std::string_view suffix = R"( bytes > 10 bytes"})";
  const std::string_view body = response->body;
  ASSERT_TRUE(body.starts_with(prefix) && body.ends_with(suffix)) << body;
  // What is left between the fixed beginning and end of the body is the count.
  const std::string counted(
      body.substr(prefix.size(), body.size() - prefix.size() - suffix.size()));
  // The two chunks carry 6 bytes each, 12 in all. Stopping at the first byte past the limit gives
  // 11, taking the second chunk whole gives 12; both are right, as it depends on how the bytes
  // were read.
  EXPECT_TRUE(counted == "11" || counted == "12") << counted;
  EXPECT_EQ(response->header("connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
}

// The quotes count: eight digits make ten bytes and nine make eleven. Both requests use one
// connection, so the second also shows that an accepted body at the limit leaves it usable.
TEST_F(ServerTest, BodyOfExactlyTheLimitIsAcceptedAndOneMoreByteIsNot) {
  start();
  Client client(server_->port());
  client.send(post("/echo", R"("12345678")"));
  const auto at_limit = client.read_response();
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);

  client.send(post("/echo", R"("123456789")"));
  const auto above = client.read_response();
  ASSERT_TRUE(above);
  EXPECT_EQ(above->status, 413);
  EXPECT_EQ(above->body, R"({"error":"Body too large: 11 bytes > 10 bytes"})");
}

TEST_F(ServerTest, GracefulShutdownLetsTheRequestInProgressFinishAndClosesIdleConnections) {
  // Set up before start(), because run() logs the listening line as soon as it begins.
  log::Capture capture;
  start();
  const std::uint16_t port = server_->port();

  // One finished exchange puts this connection in the kept-alive state, waiting for a next
  // request, which is what shutdown has to close at once.
  Client idle(port);
  idle.send(get("/ignore"));
  ASSERT_TRUE(idle.read_response());

  Client busy(port);
  std::future<void> entered = slow_entered_.get_future();
  busy.send(get("/slow"));
  // Without this wait the shutdown could come before the request has been read, and the connection
  // might then be closed as idle instead of being allowed to finish.
  entered.wait();

  server_->shutdown();
  // The idle connection closes while the slow request is still held.
  EXPECT_TRUE(idle.closed_by_server());
  // Normally refused; should the port already serve someone else (or the client connect to
  // itself), the request must still never reach this server's router.
  Client late(port);
  if (late.connected()) late.send(get("/ignore"));
  // A wait of zero only looks: run() must still be pending, since the request held at the gate is
  // not answered yet.
  EXPECT_EQ(run_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  release_slow_->send(true);
  const auto response = busy.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"slow":true})");
  EXPECT_EQ(response->header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_server());

  // Taking the result also waits for the last connection to close. It leaves the future invalid,
  // so TearDown does not shut down a second time.
  const Status outcome = run_.get();
  EXPECT_TRUE(outcome) << outcome.error().text;
  // The one request counted is that of the idle client from before the shutdown; the late one did
  // not reach the route.
  EXPECT_EQ(ignored_, 1);
  EXPECT_TRUE(capture.contains("[server] Graceful shutdown initiated"));
  EXPECT_TRUE(capture.contains("[server] Velk Core listening on http://" + server_->address()));
}

// start() cannot be used, because the shutdown has to fall between bind() and the start of run().
// If the early call were forgotten, run_.get() would wait without end.
TEST_F(ServerTest, ShutdownRequestedBeforeRunStillStopsTheServer) {
  Result<Server> bound = Server::bind(io_.get_executor(), "127.0.0.1", 0, [this](Request request) {
    return handle(std::move(request));
  });
  ASSERT_TRUE(bound);
  server_.emplace(std::move(*bound));
  server_->shutdown();
  run_ = asio::co_spawn(io_, server_->run(), asio::use_future);
  const Status outcome = run_.get();
  EXPECT_TRUE(outcome);
}

// The conflict has to show in bind() itself, as an error value, before run() of a second server
// comes into play. The text names host and port, so an operator can see which address is taken.
TEST_F(ServerTest, BindingAPortInUseFailsWithTheAddress) {
  start();
  const std::uint16_t port = server_->port();
  EXPECT_EQ(server_->address(), fmt::format("127.0.0.1:{}", port));
  Result<Server> second =
      Server::bind(io_.get_executor(), "127.0.0.1", port,
                   [this](Request request) { return handle(std::move(request)); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text,
            fmt::format("error binding to 127.0.0.1:{}: Address already in use", port));
}

TEST_F(ServerTest, OversizedFieldIsAnswered431AndOtherConnectionsGoOn) {
  start();
  const std::uint16_t port = server_->port();
  // The largest length allowed and the first one refused. The mebibyte value below also exceeds
  // the 417,792 bytes allowed for a whole head, and must get the same answer.
  const std::string at_limit(65533, 'v');
  const std::string past_limit(65534, 'v');
  const std::string mebibyte(1 << 20, 'v');
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: an ordinary answer from the route
  };
  // A trailer arrives after the head was accepted and the body's data was sent, so this checks
  // that the limit and its 431 also hold that late in a request. The body is the single byte "1",
  // valid JSON, so that only the trailer's length decides.
  const auto chunked_with_trailer = [](const std::string& trailer) {
    return "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
           "1\r\n1\r\n0\r\nX-Trailer: " +
           trailer + "\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {"value at the limit", "GET /ignore HTTP/1.1\r\nHost: t\r\nX-Big: " + at_limit + "\r\n\r\n",
       0},
      {"value past the limit",
       "GET /ignore HTTP/1.1\r\nHost: t\r\nX-Big: " + past_limit + "\r\n\r\n", 431},
      {"name past the limit", "GET /ignore HTTP/1.1\r\nHost: t\r\n" + past_limit + ": 1\r\n\r\n",
       431},
      {"value of a mebibyte", "GET /ignore HTTP/1.1\r\nHost: t\r\nX-Big: " + mebibyte + "\r\n\r\n",
       431},
      {"trailer at the limit", chunked_with_trailer(at_limit), 0},
      {"trailer past the limit", chunked_with_trailer(past_limit), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    ASSERT_TRUE(client.connected());
    std::thread sender([&client, &c] {
      // The server may close before the last bytes of an oversized head have gone.
      (void)client.send(c.request);
    });
    const std::optional<RawResponse> response = client.read_response();
    sender.join();
    ASSERT_TRUE(response);
    if (c.status == 0) {
      EXPECT_EQ(response->status, 200);
    } else {
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(nlohmann::json::parse(response->body)["error"], "REQUEST_HEADER_FIELDS_TOO_LARGE");
      EXPECT_EQ(response->header("connection"), "close");
    }
    // A fresh connection after each case, refused or not, shows that the trouble of one client
    // stays with that client.
    Client other(port);
    other.send(get("/nowhere"));
    const std::optional<RawResponse> still = other.read_response();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 404);
  }
}

TEST(TransferCodingTest, OnlyAFinalSingleChunkedIsRead) {
  struct Case {
    std::vector<std::string_view> values;
    TransferCoding verdict;
  };
  // One string stands for one header field, and several fields count as one joined list: "chunked"
  // twice is refused in either form. No field at all means no coding, whereas a field with an
  // empty value is an error. "gzip, chunked" is a proper list with a coding that is not supported,
  // but "x y" is no coding name, so that list is malformed instead.
  const std::vector<Case> cases = {
      {{}, TransferCoding::kNone},
      {{"chunked"}, TransferCoding::kChunked},
      {{"Chunked"}, TransferCoding::kChunked},
      {{" chunked ,"}, TransferCoding::kChunked},
      {{"chunked;x=1"}, TransferCoding::kChunked},
      {{"identity"}, TransferCoding::kNotChunked},
      {{"chunked, gzip"}, TransferCoding::kNotChunked},
      {{"xchunked"}, TransferCoding::kNotChunked},
      {{""}, TransferCoding::kNotChunked},
      {{"chunked, chunked"}, TransferCoding::kNotChunked},
      {{"chunked", "chunked"}, TransferCoding::kNotChunked},
      {{"gzip, chunked"}, TransferCoding::kUnsupported},
      {{"gzip", "chunked"}, TransferCoding::kUnsupported},
      {{"x y, chunked"}, TransferCoding::kNotChunked},
      {{"chunked", "gzip"}, TransferCoding::kNotChunked},
  };
  for (const Case& c : cases) {
    // The brackets keep the borders between fields visible, so a failing case with two fields
    // reads differently from one with a comma list.
    std::string joined;
    for (std::string_view v : c.values) joined += "[" + std::string(v) + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(transfer_coding_verdict(c.values), c.verdict);
  }
}

TEST_F(ServerTest, UnreadableTransferEncodingIsRefusedWithoutRunningTheRoute) {
  start();
  struct Case {
    std::string coding;
    int status;
  };
  const std::vector<Case> cases = {
      {"identity", 400}, {"chunked, gzip", 400}, {"xchunked", 400}, {"gzip, chunked", 501}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    Client client(server_->port());
    client.send("POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + c.coding +
                "\r\n\r\n1\r\n1\r\n0\r\n\r\n");
    const std::optional<RawResponse> response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  // The requests carry a complete chunked body, yet the route did not run for one of them: the
  // verdict comes from the head alone.
  EXPECT_EQ(ignored_, 0);
}

// A head whose framing or request line cannot be read is answered 400 at once, with the usual
// JSON error body, and the connection closes: nothing after such a head can be taken for the
// next request.
TEST_F(ServerTest, UnreadableFramingIsAnswered400AtOnceAndTheConnectionCloses) {
  start();
  // `fields` has to be whole lines ending in CRLF, or empty; the CRLF after it is the empty line
  // that ends the head. Body bytes, where a case needs them, are appended to the result.
  const auto with_fields = [](std::string_view version, std::string_view fields) {
    return fmt::format("POST /ignore {}\r\n{}\r\n", version, fields);
  };
  struct Case {
    std::string name;
    std::string request;
    std::string error;
  };
  // When both framing fields are present, the error names the one that came second: Content-Length
  // after chunked gives BAD_CONTENT_LENGTH, the other order BAD_TRANSFER_ENCODING. The length of
  // 27 digits is a decimal number, but too large for 64 bits. The request line sent alone has no
  // empty line after it, so it is answered only if the server judges the line without waiting for
  // the rest of the head.
  const std::vector<Case> cases = {
      {"Content-Length abc", with_fields("HTTP/1.1", "Host: t\r\nContent-Length: abc\r\n"),
       "BAD_CONTENT_LENGTH"},
      {"negative Content-Length", with_fields("HTTP/1.1", "Host: t\r\nContent-Length: -1234\r\n"),
       "BAD_CONTENT_LENGTH"},
      {"Content-Length of 27 digits",
       with_fields("HTTP/1.1", "Host: t\r\nContent-Length: 123456789012345678901234567\r\n"),
       "BAD_CONTENT_LENGTH"},
      {"two different Content-Length fields",
       with_fields("HTTP/1.1", "Host: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n") + "12",
       "BAD_CONTENT_LENGTH"},
      {"a Content-Length list of different values",
       with_fields("HTTP/1.1", "Host: t\r\nContent-Length: 1, 2\r\n") + "12", "BAD_CONTENT_LENGTH"},
      {"Content-Length after chunked",
       with_fields("HTTP/1.1", "Host: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n"),
       "BAD_CONTENT_LENGTH"},
      {"Transfer-Encoding after Content-Length",
       with_fields("HTTP/1.1", "Host: t\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n"),
       "BAD_TRANSFER_ENCODING"},
      {"a field line without a colon", with_fields("HTTP/1.1", "Host: t\r\nNoColon\r\n"),
       "MALFORMED_HEAD"},
      {"HTTP/1.1 without Host", with_fields("HTTP/1.1", ""), "BAD_HOST"},
      {"HTTP/1.1 with two Host fields", with_fields("HTTP/1.1", "Host: a\r\nHost: b\r\n"),
       "BAD_HOST"},
      {"HTTP/1.1 with the same Host twice", with_fields("HTTP/1.1", "Host: t\r\nHost: t\r\n"),
       "BAD_HOST"},
      {"HTTP/1.0 with two Host fields", with_fields("HTTP/1.0", "Host: a\r\nHost: b\r\n"),
       "BAD_HOST"},
      {"request line without a version after a space", "GET / \r\n\r\n", "BAD_REQUEST_LINE"},
      {"request line without a version", "GET /\r\n\r\n", "BAD_REQUEST_LINE"},
      {"request line with a cut version", "GET / HTT\r\n\r\n", "BAD_REQUEST_LINE"},
      {"request line with a cut version and fields", "GET / HTTP/1\r\nHost: t\r\n\r\n",
       "BAD_REQUEST_LINE"},
      {"request line alone, not yet ended by an empty line", "GET / \r\n", "BAD_REQUEST_LINE"},
      {"request line without a target", "GET  HTTP/1.1\r\nHost: t\r\n\r\n", "BAD_REQUEST_LINE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    const std::optional<RawResponse> response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->header("content-type"), "application/json");
    // With exceptions turned off, text that is not JSON gives a discarded value, which the next
    // check reports together with the body instead of ending the test by a throw.
    const json::Value body = nlohmann::json::parse(response->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << response->body;
    EXPECT_EQ(body.value("error", ""), c.error) << response->body;
    EXPECT_TRUE(body.contains("message")) << response->body;
    // An HTTP/1.0 answer closes unless it says keep-alive.
    const bool old_version = c.request.find(" HTTP/1.0\r\n") != std::string::npos;
    EXPECT_EQ(response->header("connection"), old_version ? "(absent)" : "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(ignored_, 0);
}

// What the framing rules allow is served as before, on a connection that stays open.
TEST_F(ServerTest, LawfulFramingIsServedAndKeepsTheConnection) {
  start();
  struct Case {
    std::string name;
    std::string request;
    std::string body;
  };
  // Equal lengths, repeated or listed, count as one. The HTTP/1.0 case asks for keep-alive because
  // that version closes by default, and the follow-up request needs the connection. The last case
  // is served although request_line_verdict calls a bare CRLF malformed, so empty lines in front
  // have to be dropped before the line is judged.
  const std::vector<Case> cases = {
      {"two equal Content-Length fields",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n7", "7"},
      {"a Content-Length list of equal values",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1, 1\r\n\r\n7", "7"},
      {"HTTP/1.1 with an empty Host", "POST /echo HTTP/1.1\r\nHost:\r\nContent-Length: 1\r\n\r\n7",
       "7"},
      {"HTTP/1.0 without Host",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n7", "7"},
      {"empty lines before the request line",
       "\r\n\r\nPOST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\n7", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    client.send(c.request);
    const std::optional<RawResponse> response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, fmt::format(R"({{"body":{},"method":"POST"}})", c.body));
    client.send(post("/echo", "2"));
    const std::optional<RawResponse> next = client.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"body":2,"method":"POST"})");
  }
}

// A client that sends its head a byte at a time is still served: the request line is judged
// only once its line end has arrived.
TEST_F(ServerTest, HeadSentAByteAtATimeIsServed) {
  start();
  Client client(server_->port());
  const std::string request = post("/echo", "[1]");
  // Each send is asserted, because a server that refused the unfinished head would close the
  // connection while bytes are still being sent.
  for (const char byte : request) ASSERT_TRUE(client.send(std::string_view(&byte, 1)));
  const std::optional<RawResponse> response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"body":[1],"method":"POST"})");
}

// Cut to the whole second, the resolution of the Date field, so that the bounds can be compared
// with the date in an answer.
std::int64_t unix_second_now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// Every answer, whoever made it and whatever its status, carries the IMF-fixdate of a second
// between the request's start and its answer.
TEST_F(ServerTest, EveryAnswerCarriesTheDateOfItsSecond) {
  start();
  const std::string past_limit(65534, 'v');
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The cases are picked by who makes the answer: the route, failure_response for a router
  // failure, or the connection itself when it refuses a head. A date added in only one of these
  // places would be missed in the others.
  const std::vector<Case> cases = {
      {"route answer", post("/echo", "1"), 200},
      {"not found", get("/nowhere"), 404},
      {"router failure", get("/fail?text=x"), 500},
      {"body too large", post("/echo", R"("123456789")"), 413},
      {"body not JSON", post("/echo", "{x"), 400},
      {"field too large", "GET /ignore HTTP/1.1\r\nHost: t\r\nX-Big: " + past_limit + "\r\n\r\n",
       431},
      {"unsupported coding",
       "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"no Host", "GET /ignore HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    // Taken before the request is sent, and the other bound after the answer was read, so the
    // second in which the answer was dated must lie between them.
    const std::int64_t before = unix_second_now();
    std::thread sender([&client, &c] { (void)client.send(c.request); });
    const std::optional<RawResponse> response = client.read_response();
    sender.join();
    const std::int64_t after = unix_second_now();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    const std::string date = response->header("date");
    bool within = false;
    // The clock may pass into a new second while the request is under way, so each second from the
    // first bound to the last is formatted and compared. Usually that is one or two.
    for (std::int64_t second = before; second <= after; ++second) {
      within = within || date == message::format_http_date(second);
    }
    EXPECT_TRUE(within) << date;
  }
}

// The request line is judged once its line end is buffered, before the rest of the head is
// waited for: what cannot be "method SP target SP HTTP/d.d CRLF" is refused then.
TEST(RequestLineTest, AFinishedLineIsJudgedAndAnUnfinishedOneWaits) {
  struct Case {
    std::string_view bytes;
    RequestLine verdict;
  };
  // Only a line feed finishes a line, so a trailing CR still waits, while a line feed without a CR
  // before it is finished and malformed. What follows the first line is not looked at, as the case
  // with a broken second line shows. The version is judged by its form: "HTTP/2.0" passes, lower
  // case or a two-digit minor number does not.
  const std::vector<Case> cases = {
      {"", RequestLine::kIncomplete},
      {"GET / HTTP/1.1", RequestLine::kIncomplete},
      {"GET / HTTP/1.1\r", RequestLine::kIncomplete},
      {"G", RequestLine::kIncomplete},
      {"GET / HTTP/1.1\r\n", RequestLine::kWellFormed},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", RequestLine::kWellFormed},
      {"GET / HTTP/1.0\r\nGET / \r\n", RequestLine::kWellFormed},
      {"POST /message?x=1%20 HTTP/1.1\r\n", RequestLine::kWellFormed},
      {"OPTIONS * HTTP/1.1\r\n", RequestLine::kWellFormed},
      {"GET / HTTP/2.0\r\n", RequestLine::kWellFormed},
      {"GET / \r\n\r\n", RequestLine::kMalformed},
      {"GET /\r\n\r\n", RequestLine::kMalformed},
      {"GET / \r\n", RequestLine::kMalformed},
      {"GET / HTT\r\n\r\n", RequestLine::kMalformed},
      {"GET / HTTP/1\r\n", RequestLine::kMalformed},
      {"GET / HTTP/1.1 \r\n", RequestLine::kMalformed},
      {"GET / HTTP/1.12\r\n", RequestLine::kMalformed},
      {"GET / http/1.1\r\n", RequestLine::kMalformed},
      {"GET / HTTP/a.1\r\n", RequestLine::kMalformed},
      {"GET / HTTP/1.1\n", RequestLine::kMalformed},
      {"GET  HTTP/1.1\r\n", RequestLine::kMalformed},
      {" / HTTP/1.1\r\n", RequestLine::kMalformed},
      {"GET / x HTTP/1.1\r\n", RequestLine::kMalformed},
      {"\r\n", RequestLine::kMalformed},
      {"\n", RequestLine::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(request_line_verdict(c.bytes), c.verdict);
  }
}

TEST(ConnectionCapacityTest, KeepsAQuarterOfTheDescriptorsAndAtLeast64ForFiles) {
  // For 1024 the reserve is a quarter, 256, leaving 768. For 100 a quarter would be 25, so the
  // minimum of 64 applies and 36 remain. With 64, 10 or 0 the reserve takes the whole limit or
  // more; the unsigned difference must not wrap round, and the result is held at one.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {1024, 768}, {256, 192}, {100, 36}, {64, 1}, {10, 1}, {0, 1}, {1048576, 786432}};
  for (const auto& [limit, capacity] : cases) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(connection_capacity(limit), capacity);
  }
}

TEST_F(ServerTest, IdleAndSlowHeadConnectionsCloseAfterTheirTimeOuts) {
  // Set before start(), so that the short times are in place before the first connection is
  // accepted.
  test_support::ScopedEnv idle("VELK_HTTP_IDLE_TIMEOUT_MS", "300");
  test_support::ScopedEnv head("VELK_HTTP_HEAD_TIMEOUT_MS", "300");
  start();
  Client kept(server_->port());
  kept.send(get("/ignore"));
  ASSERT_TRUE(kept.read_response());
  Client partial(server_->port());
  partial.send("GET /ignore HTTP/1.1\r\nHo");
  // Three different waits are covered: a connection after its first answer falls under the idle
  // time-out, while a half-sent head and a client that has sent nothing fall under the head
  // time-out.
  Client silent(server_->port());
  // Each read blocks until the server closes (the client's own time-out is 30 s).
  EXPECT_TRUE(kept.closed_by_server());
  // This also requires that nothing was sent first: an unfinished head is dropped without an
  // answer.
  EXPECT_TRUE(partial.closed_by_server());
  EXPECT_TRUE(silent.closed_by_server());
}

TEST_F(ServerTest, PartialBodyKeepsItsConnectionUnlessTheServerDrains) {
  test_support::ScopedEnv head("VELK_HTTP_HEAD_TIMEOUT_MS", "200");
  start();
  Client slow(server_->port());
  slow.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\ntr");
  // Longer than the head time-out: a body in progress is not cut while the server serves.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // The pause was four times the head time-out, so the answer below shows that this time-out does
  // not run against the body while the server is not draining.
  slow.send("ue");
  const std::optional<RawResponse> answered = slow.read_response();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, R"({"body":true,"method":"POST"})");

  Client stalled(server_->port());
  stalled.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\ntr");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The first request has already counted one, so two means the stalled request is inside the
  // route. A shutdown before that point could find the connection still idle and close it without
  // the answer expected below.
  while (echo_started_ < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(echo_started_, 2);
  server_->shutdown();
  const std::optional<RawResponse> cut = stalled.read_response();
  ASSERT_TRUE(cut);
  // Once the server drains, two missing bytes that do not come within the head time-out make the
  // body read fail, and the route passes that on as an ordinary read failure.
  EXPECT_EQ(cut->status, 500);
  EXPECT_EQ(cut->header("connection"), "close");
  // A client that stalls must not hold the shutdown up for good. The wait is limited so that a
  // failure shows as a failed check, and it leaves the future valid for TearDown, whose second
  // shutdown() does nothing more.
  EXPECT_EQ(run_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

asio::awaitable<Result<Response>> answer_with(int status) {
  co_return json_response(static_cast<std::uint16_t>(status), json::Value::object());
}

asio::awaitable<Result<Response>> throw_instead() {
  throw std::runtime_error("worker failed");
  // This line is not reached, but its co_return makes the function a coroutine. Without it the
  // exception would leave the call itself, before spawn_batch_task had an awaitable to run.
  co_return json_response(200, json::Value::object());
}

// Runs one awaitable to its end on a context of its own, in the calling thread. io.run() returns
// once no work is left, so the future is normally ready by then, and get() hands over the value or
// rethrows what escaped the task.
template <class T>
T run_on_io(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

TEST(SpawnBatchTaskTest, PassesTheAnswerOnOrReportsALostTask) {
  const Result<Response> answered = run_on_io(spawn_batch_task(answer_with(207)));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 207);

  const Result<Response> lost = run_on_io(spawn_batch_task(throw_instead()));
  // A lost task is still a successful Result: the caller gets a finished 500 answer to send on,
  // not a router failure and not the exception.
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status, 500);
  EXPECT_EQ(lost->body, R"({"error":"batch task terminated","fatal":true})");
}

TEST(SlowRequestLogTest, LineAppearsAtOrAboveTheThresholdWhenEnabled) {
  struct Case {
    std::uint64_t elapsed_ms;
    SlowRequestSettings settings;
    std::optional<std::string> line;
  };
  // The threshold itself counts as slow: 100 ms is logged at a threshold of 100 and 99 ms is not.
  // With logging off even 300,001 ms gives no line.
  const Case cases[] = {
      {100, {1, 100}, "[slow-request] POST /message took 100ms (threshold 100ms)"},
      {99, {1, 100}, std::nullopt},
      {300001, {0, 100}, std::nullopt},
      {10, {1, 10}, "[slow-request] POST /message took 10ms (threshold 10ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed_ms);
    EXPECT_EQ(slow_request_line("POST", "/message", c.elapsed_ms, c.settings), c.line);
  }
}

// SlowRequestSettingsSource is a plain function pointer and cannot carry state, so each
// combination of settings has a function of its own.
SlowRequestSettings enabled_at_100() { return {1, 100}; }
SlowRequestSettings disabled() { return {0, 100}; }
SlowRequestSettings enabled_at_0() { return {1, 0}; }

TEST(SlowRequestLogTest, GuardLogsWhenDroppedWithTheSettingsReadThen) {
  using std::chrono::steady_clock;
  // The guards live in the inner block, so their destructors have run before the captured lines
  // are looked at. They are destroyed in reverse order, which puts the line for /stats first and
  // the one for /recall second.
  log::Capture capture;
  {
    // The start is set 150 ms in the past, so the request counts as slow without the test having
    // to sleep.
    SlowRequestGuard slow("GET", "/recall", &enabled_at_100,
                          steady_clock::now() - std::chrono::milliseconds(150));
    SlowRequestGuard off("GET", "/search", &disabled,
                         steady_clock::now() - std::chrono::milliseconds(150));
    // A start an hour ahead must count as 0 ms, where an unsigned difference would wrap to a huge
    // number. The threshold of 0 lets even that be logged, so the value can be seen.
    SlowRequestGuard early("GET", "/stats", &enabled_at_0,
                           steady_clock::now() + std::chrono::hours(1));
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "[slow-request] GET /stats took 0ms (threshold 0ms)");
  EXPECT_EQ(lines[0].logger, "velk_core::http::router");
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  // At least the 150 ms the guard was started in the past; the exact count is the clock's.
  const std::string& line = lines[1].text;
  ASSERT_TRUE(line.starts_with("[slow-request] GET /recall took ")) << line;
  ASSERT_TRUE(line.ends_with("ms (threshold 100ms)")) << line;
  // The number lies between a beginning of 32 characters, up to and including "took ", and an
  // ending of 20, "ms (threshold 100ms)". Both were checked just above, so the cut leaves only the
  // digits.
  EXPECT_GE(std::stoull(line.substr(32, line.size() - 32 - 20)), 150u) << line;
}

}  // namespace
}  // namespace velk::http::router
