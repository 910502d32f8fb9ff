// End-to-end tests of the HTTP front against hostile clients: oversized header and trailer
// fields, unreadable framing, floods of idle connections against a small descriptor limit, and
// idle time-outs; and the Date field every answer carries.

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

// Talks to a running server over raw connections and checks that bad or excessive input costs the
// client its connection and never the server its life. Tables of cases send hand-written requests,
// each on a new connection, because the server closes one after a refusal. The flood test keeps
// one connection open from before the shortage and compares the positions it was given with the
// entries in the core's file. Closing is checked with closed_by_peer, which waits for the server,
// so these tests depend on its time-outs.
constexpr const char* kLoopback = "127.0.0.1";

// Sends `request` from a thread of its own while the answer is read, since the server may answer
// (and stop reading) before an oversized request has been sent whole.
std::optional<HttpResponse> send_and_read(HttpConnection& connection, const std::string& request) {
  // The result of send is dropped on purpose: it may fail once the server stops reading, and the
  // answer is what counts.
  std::thread sender([&connection, &request] { (void)connection.send(request); });
  std::optional<HttpResponse> response = connection.read_response();
  // The thread holds references to the connection and the request, so it must end before either
  // can go away, even when no answer came.
  sender.join();
  return response;
}

// A wait of zero seconds just asks for the exit state; no value means that the process is still
// running.
bool server_alive(ServerProcess& server) {
  return !server.wait_exit(std::chrono::seconds(0)).has_value();
}

TEST(HttpHardeningTest, OversizedFieldsAreAnswered431AndTheServerGoesOn) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // The two sides of the limit: 65533 bytes pass and 65534 are refused, with the same number for a
  // name as for a value.
  const std::string at_limit(65533, 'v');
  const std::string past_limit(65534, 'v');
  const std::string mebibyte(1 << 20, 'v');
  const auto with_header = [](const std::string& name, const std::string& value) {
    return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + name + ": " + value + "\r\n\r\n";
  };
  // A chunked body of two bytes, the closing chunk of size 0, then the field. It arrives after the
  // body, so it tests the limit at a later stage of reading than a header does.
  const auto with_trailer = [](const std::string& name, const std::string& value) {
    return "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\n{}\r\n0\r\n" +
           name + ": " + value + "\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    bool refused;
  };
  // The long names carry the one-byte value "1" and the long values a short name, so one part
  // alone goes past the limit.
  const std::vector<Case> cases = {
      {"header value of 65533 bytes", with_header("X-Big", at_limit), false},
      {"header value of 65534 bytes", with_header("X-Big", past_limit), true},
      {"header value of 1 MiB", with_header("X-Big", mebibyte), true},
      {"header name of 65533 bytes", with_header(at_limit, "1"), false},
      {"header name of 65534 bytes", with_header(past_limit, "1"), true},
      {"header name of 1 MiB", with_header(mebibyte, "1"), true},
      {"trailer value of 65533 bytes", with_trailer("X-Big", at_limit), false},
      {"trailer value of 65534 bytes", with_trailer("X-Big", past_limit), true},
      {"trailer value of 1 MiB", with_trailer("X-Big", mebibyte), true},
      {"trailer name of 65534 bytes", with_trailer(past_limit, "1"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(kLoopback, server.port());
    ASSERT_TRUE(connection.connected());
    const std::optional<HttpResponse> response = send_and_read(connection, c.request);
    ASSERT_TRUE(response);
    // A refusal may be 431 or 400, but it must carry JSON with an "error" field and end the
    // connection, as the rest of an oversized request may still be on its way.
    if (c.refused) {
      EXPECT_TRUE(response->status == 431 || response->status == 400) << response->status;
      EXPECT_TRUE(nlohmann::json::parse(response->body).contains("error")) << response->body;
      EXPECT_TRUE(connection.closed_by_peer());
    } else {
      // Answered by the route (POST /health is no route: 404).
      EXPECT_TRUE(response->status == 200 || response->status == 404) << response->body;
    }
    // Asked on a new connection after each case, so the case that harmed the server is the one
    // named in the trace.
    const std::optional<HttpResponse> health =
        http_request(kLoopback, server.port(), "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    ASSERT_TRUE(server_alive(server)) << server.stderr_text();
  }
}

TEST(HttpHardeningTest, UnreadableFramingIsAnswered400WithAJsonErrorAndTheConnectionCloses) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // The error code is part of each case, since all of them share status 400 and would otherwise
  // look alike.
  struct Case {
    std::string name;
    std::string request;
    std::string error;
  };
  // The cases include lengths that are no number, negative, too large for 64 bits or
  // contradictory. Two Host lines are refused for HTTP/1.0 as well, although that version may
  // leave Host out.
  const std::vector<Case> cases = {
      {"Content-Length abc", "POST /message HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n{}",
       "BAD_CONTENT_LENGTH"},
      {"negative Content-Length",
       "POST /message HTTP/1.1\r\nHost: t\r\nContent-Length: -1234\r\n\r\n{}",
       "BAD_CONTENT_LENGTH"},
      {"Content-Length of 27 digits",
       "POST /message HTTP/1.1\r\nHost: t\r\nContent-Length: 999999999999999999999999999\r\n\r\n",
       "BAD_CONTENT_LENGTH"},
      {"two different Content-Length values",
       "POST /message HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "BAD_CONTENT_LENGTH"},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", "BAD_HOST"},
      {"HTTP/1.1 with two Host lines", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "BAD_HOST"},
      {"HTTP/1.0 with two Host lines", "GET /health HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
       "BAD_HOST"},
      {"request line without a version after a space", "GET / \r\n\r\n", "BAD_REQUEST_LINE"},
      {"request line without a version", "GET /\r\n\r\n", "BAD_REQUEST_LINE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(kLoopback, server.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.request));
    const std::optional<HttpResponse> response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the next
    // check fails and prints the body.
    const nlohmann::json body = nlohmann::json::parse(response->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << response->body;
    EXPECT_EQ(body.value("error", ""), c.error) << response->body;
    // An HTTP/1.0 answer closes unless it says keep-alive.
    const bool old_version = c.request.find(" HTTP/1.0\r\n") != std::string::npos;
    // header() gives "(absent)" for a field that was not sent, which keeps it apart from an empty
    // one.
    EXPECT_EQ(response->header("connection"), old_version ? "(absent)" : "close");
    EXPECT_NE(response->header("date"), "(absent)");
    // Blocks until the server closes, or fails at the client's receive time-out.
    EXPECT_TRUE(connection.closed_by_peer());
  }
  // HTTP/1.0 without Host is lawful.
  HttpConnection old(kLoopback, server.port());
  // The counterpart to the BAD_HOST cases, so that a rule demanding Host from every version would
  // be noticed.
  ASSERT_TRUE(old.send("GET /health HTTP/1.0\r\n\r\n"));
  const std::optional<HttpResponse> served = old.read_response();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;
  ASSERT_TRUE(server_alive(server)) << server.stderr_text();
}

// The Date field parsed as an IMF-fixdate, or nullopt when it is not one exactly.
std::optional<date::sys_seconds> parse_http_date(const std::string& text) {
  // Read first and then formatted back: "Mon, 1 Jan 2024 00:00:00 GMT" can be read, but comes back
  // with "01" and is refused.
  std::istringstream in(text);
  date::sys_seconds at;
  in >> date::parse("%a, %d %b %Y %H:%M:%S GMT", at);
  // Looking for the end of the text catches anything that follows GMT.
  if (!in || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  // The parse is lenient about widths and the day name; the exact text is not.
  if (date::format("%a, %d %b %Y %H:%M:%S GMT", at) != text) return std::nullopt;
  return at;
}

// Cut to whole seconds because the Date field has no fractions. An uncut 12:00:00.9 taken before
// the request would lie after a correct stamp of 12:00:00.
date::sys_seconds this_second() {
  return date::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

TEST(HttpHardeningTest, AnswersOfEveryClassCarryTheDateOfTheirSecond) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // A core whose state file is a directory cannot be loaded: its routes answer 500.
  stdfs::create_directories(server.data_dir() / "tenants" / "broken_core" / "state.json");
  struct Case {
    std::string target;
    HeaderList headers;
    int status;
  };
  // One answer each for success, an unknown route and a failure inside the server, so that no
  // class of answer can miss the field.
  const std::vector<Case> cases = {
      {"/health", {}, 200},
      {"/nowhere", {}, 404},
      {"/timeline", {{"x-tenant-id", "broken_core"}}, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The stamp must lie between two readings of the clock, both ends included, so the test also
    // holds when the second changes during the request.
    const date::sys_seconds before = this_second();
    const std::optional<HttpResponse> response =
        http_request(kLoopback, server.port(), "GET", c.target, c.headers);
    const date::sys_seconds after = this_second();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << response->body;
    const std::optional<date::sys_seconds> stamped = parse_http_date(response->header("date"));
    ASSERT_TRUE(stamped) << response->header("date");
    EXPECT_LE(before, *stamped);
    EXPECT_LE(*stamped, after);
  }
}

TEST(HttpHardeningTest, IdleKeptAliveConnectionIsClosedAfterTheIdleTimeOut) {
  // Half a second keeps the wait short.
  ServerProcess server({.env = {{"VELK_HTTP_IDLE_TIMEOUT_MS", "500"}}});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  HttpConnection connection(kLoopback, server.port());
  // A complete exchange comes first, so the connection that goes idle is a kept-alive one and not
  // one that never sent a request.
  const std::optional<HttpResponse> first = connection.request("GET", "/health");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Without "close" in the answer, an HTTP/1.1 connection stays open, so the later closing is not
  // part of this answer.
  EXPECT_EQ(first->header("connection"), "(absent)");
  // Blocks until the server closes (or the client's own receive time-out fails the test).
  EXPECT_TRUE(connection.closed_by_peer());
}

// What the flood test compares of a stored entry: its position and its text.
struct Written {
  std::uint64_t twig_pos = 0;
  std::string content;
};

// Every entry of the core's first twig file, in file order.
std::vector<Written> twig_entries(const stdfs::path& core_dir) {
  std::vector<Written> entries;
  // Reads the first file alone, which the flood test relies on to hold its at most 22 messages. A
  // missing file gives an empty list.
  std::ifstream in(core_dir / "twigs" / "twig_000000.jsonl");
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    // Lines that are not JSON are passed over; the comparison with the number of acknowledged
    // messages would show the gap.
    if (entry.is_discarded()) continue;
    entries.push_back({entry.value("twigPos", std::uint64_t{0}), entry.value("content", "")});
  }
  return entries;
}

std::string message(const std::string& content) {
  return nlohmann::json({{"sessionId", "s1"}, {"content", content}}).dump();
}

TEST(HttpHardeningTest, ConnectionFloodPausesAcceptingAndNoPositionIsWrittenTwice) {
  // 256 descriptors: the server keeps 64 for files and serves at most 192 connections.
  ServerProcess server({.open_file_limit = 256});
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  EXPECT_TRUE(server.wait_for_log("Open file limit: 256"));

  // Opened before the flood, so it already holds one of the slots and can go on writing when no
  // more are given out.
  HttpConnection writer(kLoopback, server.port());
  const std::optional<HttpResponse> started =
      writer.request("POST", "/session/start", {}, R"({"sessionId":"s1"})");
  ASSERT_TRUE(started);
  EXPECT_EQ(nlohmann::json::parse(started->body)["existed"], false);
  std::uint64_t acknowledged = 0;
  std::set<std::string> acknowledged_contents;
  // Gives the position the server assigned, or nothing when the message was not acknowledged. The
  // count and the set of contents grow on success alone, so they describe what the file must hold
  // at the end.
  const auto append = [&](HttpConnection& connection, const std::string& content) {
    const std::optional<HttpResponse> answer =
        connection.request("POST", "/message", {}, message(content));
    if (!answer || answer->status != 200) return std::optional<std::uint64_t>();
    ++acknowledged;
    acknowledged_contents.insert(content);
    return std::optional<std::uint64_t>(
        nlohmann::json::parse(answer->body)["twigPos"].get<std::uint64_t>());
  };
  // Positions start at 0, so after n acknowledged messages the latest one has position n - 1. The
  // checks below use this rule.
  ASSERT_EQ(append(writer, "before the flood"), 0u);

  std::vector<std::unique_ptr<HttpConnection>> flood;
  for (int i = 0; i < 300; ++i) {
    // These connections send nothing; being open is enough to take up descriptors. The vector
    // keeps them open until it is cleared.
    flood.push_back(std::make_unique<HttpConnection>(kLoopback, server.port()));
  }
  // Waiting for the warning makes sure that the writes below fall into the shortage.
  ASSERT_TRUE(server.wait_for_log("accepting paused until one closes")) << server.stderr_text();

  // The kept-alive connection goes on writing while the flood holds every connection slot.
  for (int i = 0; i < 20; ++i) {
    const std::optional<std::uint64_t> pos =
        append(writer, "during the flood " + std::to_string(i));
    // A write may fail under the flood without failing the test, but one that succeeds must get
    // the next position. The first success here raises the count to 2 and must return 1.
    if (pos) {
      EXPECT_EQ(*pos, acknowledged - 1);
    }
  }
  // One warning for the whole shortage, however many connections wait behind it.
  std::size_t pauses = 0;
  for (const std::string& line : server.log_messages()) {
    if (line.find("accepting paused") != std::string::npos) ++pauses;
  }
  EXPECT_EQ(pauses, 1u) << server.stderr_text();
  // Closes all 300 connections, which frees slots so that the next one can be accepted.
  flood.clear();

  HttpConnection after(kLoopback, server.port());
  const std::optional<HttpResponse> again =
      after.request("POST", "/session/start", {}, R"({"sessionId":"s1"})");
  ASSERT_TRUE(again);
  // The session is still known, so the shortage did not make the server start the core afresh,
  // which could hand out positions from 0 again.
  EXPECT_EQ(nlohmann::json::parse(again->body)["existed"], true) << again->body;
  const std::optional<std::uint64_t> next = append(after, "after the flood");
  // An empty result is unequal to any number, so a failed write fails here too.
  EXPECT_EQ(next, acknowledged - 1);

  const std::vector<Written> entries = twig_entries(server.data_dir() / "tenants" / "default");
  std::set<std::uint64_t> positions;
  std::set<std::string> contents;
  for (const Written& entry : entries) {
    // insert reports false for a position already seen, which names the one that was written
    // twice.
    EXPECT_TRUE(positions.insert(entry.twig_pos).second) << "twigPos " << entry.twig_pos;
    contents.insert(entry.content);
  }
  // Together with the contents below this works both ways: no acknowledged message is missing from
  // the file, and the file holds none that was not acknowledged.
  EXPECT_EQ(entries.size(), acknowledged);
  EXPECT_EQ(contents, acknowledged_contents);

  EXPECT_TRUE(server_alive(server));
}

}  // namespace
}  // namespace velk::testing
