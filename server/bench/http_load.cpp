// A load driver for a running velk-core: blocking keep-alive connections on loopback, one thread
// each, sending writes in a loop and recording the latency of every request.
//
//   velk_http_load load  --port P [--clients 64] [--cores 1] [--seconds 10 | --count M]
//                        [--batch K] [--keyed] [--content-bytes 200] [--core-prefix bench_core_]
//                        [--pause-every N --pause-ms T]
//   velk_http_load probe --port P --core ID [--clients 4] [--idle 5] [--tail 1]
//                        --trigger CORE:SESSION [--trigger CORE:SESSION ...]
//   velk_http_load one   --port P --core ID (--bytes N | --batch-items N [--content-bytes 40])
//                        [--chunk C] [--unparsable]
//   velk_http_load soak  --port P [--clients 64] [--readers 4] [--cores 1] [--seconds 10]
//                        [--report-seconds 60] [--idle 5] [--content-bytes 200] [--pause-ms T]
//                        [--core-prefix bench_core_]
//
// load: client k starts its own session on core <prefix><k % cores + 1, two digits>, then sends
// POST /message (or POST /message/batch of K items) with content that no other request repeats,
// until the time is up or M messages were sent; with --pause-every, each client sleeps T ms after
// every N requests (a client that thinks between bursts, not a saturating loop). Prints
//   msgs_per_s=<n> req_per_s=<n> p50_ms=<n> p99_ms=<n> messages=<n> errors=<n>
// probe: clients write to one resident core for `idle` seconds; then one POST /message is sent to
// each trigger core (cold cores, whose first request loads them) and the clients go on until the
// triggers have answered and `tail` seconds more. Prints the resident core's percentiles before
// the triggers and over the requests that overlapped them, and each trigger's latency.
// one: a single POST /message with N bytes of content, or a single batch of N items; prints its
// seconds and the body's size. With --chunk the body is sent chunked, C bytes a chunk, instead of
// with a Content-Length; the request is framed before the clock starts. With --unparsable the
// body's first byte is one no JSON text begins with, so the server reads the whole body and
// refuses it at once (400 INVALID_JSON, the answer this mode then requires): the body's transport
// and reading alone.
// soak: the writers of load, one POST /message at a time (each client sleeping T ms after every
// answer with --pause-ms), for `idle` seconds alone and then for
// `seconds` beside the readers; reader r asks the cores in turn for GET /search, /recall,
// /recall?full=true and /full/search. After the idle phase and after every report interval one
// line is printed (and flushed) with that interval's figures:
//   phase=idle|soak t_s=<end, s since start> appends=<n> append_p50_ms= append_p99_ms=
//   append_max_ms= reads=<n> read_p99_ms= read_max_ms= search_p99_ms= recall_p99_ms=
//   recall_full_p99_ms= full_search_p99_ms= errors=<n>
// A failed request is reported on stderr, counted, and the client goes on on a new connection.
//
// Every answer must be 200 and must not report an error or a repeat (the content is unique);
// anything else is printed to stderr and the exit status is 1.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velk::bench::percentile;

struct Answer {
  int status = 0;
  std::string body;
};

// One keep-alive HTTP/1.1 connection to 127.0.0.1.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that stops answering fails the run instead of hanging it.
    const timeval timeout{300, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    std::fprintf(stderr, "connect to 127.0.0.1:%u: %s\n", port, std::strerror(errno));
    return false;
  }

  // Sends one POST and reads its answer; nullopt when the connection failed or the answer was
  // not a readable HTTP response.
  std::optional<Answer> post(std::string_view path, std::string_view core, std::string_view body) {
    return send(request_bytes("POST ", path, core, body, 0));
  }
  std::optional<Answer> get(std::string_view path, std::string_view core) {
    return send(request_bytes("GET ", path, core, "", 0));
  }

  // Sends a request framed by request_bytes and reads its answer, as post does.
  std::optional<Answer> send(std::string_view request) {
    if (!send_all(request)) return std::nullopt;
    return read_answer();
  }

  // The bytes of one request: the body with a Content-Length, or with `chunk` > 0 chunked in
  // parts of that many bytes (the last one shorter) and no trailer.
  static std::string request_bytes(std::string_view method, std::string_view path,
                                   std::string_view core, std::string_view body,
                                   std::size_t chunk) {
    std::string request(method);
    request.append(path);
    request.append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n");
    if (!core.empty()) {
      request.append("x-tenant-id: ");
      request.append(core);
      request.append("\r\n");
    }
    if (chunk == 0) {
      request.append("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      request.append(body);
      return request;
    }
    request.append("Transfer-Encoding: chunked\r\n\r\n");
    request.reserve(request.size() + body.size() + (body.size() / chunk + 2) * 24);
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      const std::string_view part = body.substr(at, chunk);
      char size_line[24];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
      request.append(size_line);
      request.append(part);
      request.append("\r\n");
    }
    request.append("0\r\n\r\n");
    return request;
  }

 private:
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<Answer> read_answer() {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    const std::string_view head(buffer_.data(), head_end);
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return std::nullopt;
    Answer answer;
    answer.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::size_t length = 0;
    std::size_t line = head.find("\r\n");
    while (line != std::string_view::npos) {
      const std::size_t next = head.find("\r\n", line + 2);
      const std::string_view field =
          head.substr(line + 2, (next == std::string_view::npos ? head.size() : next) - line - 2);
      if (field.size() > 15 && ::strncasecmp(field.data(), "content-length:", 15) == 0) {
        length = std::strtoull(std::string(field.substr(15)).c_str(), nullptr, 10);
      }
      line = next;
    }
    const std::size_t total = head_end + 4 + length;
    while (buffer_.size() < total) {
      if (!fill()) return std::nullopt;
    }
    answer.body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, total);
    return answer;
  }

  int fd_ = -1;
  std::string buffer_;
};

std::mutex g_report_mutex;

// True for a 200 answer that reports neither an error nor a repeat; otherwise reports it once.
bool accepted(const std::optional<Answer>& answer, std::string_view what) {
  const bool ok = answer && answer->status == 200 &&
                  answer->body.find("\"error\"") == std::string::npos &&
                  answer->body.find("\"duplicate\"") == std::string::npos &&
                  answer->body.find("\"dedupByKey\"") == std::string::npos;
  if (!ok) {
    std::lock_guard lock(g_report_mutex);
    if (!answer) {
      std::fprintf(stderr, "%.*s: no answer\n", static_cast<int>(what.size()), what.data());
    } else {
      std::fprintf(stderr, "%.*s: %d %.300s\n", static_cast<int>(what.size()), what.data(),
                   answer->status, answer->body.c_str());
    }
  }
  return ok;
}

std::string session_start_body(const std::string& session) {
  return R"({"sessionId":")" + session + R"("})";
}

std::string message_body(const std::string& session, const std::string& content,
                         const std::string& key) {
  std::string body = R"({"sessionId":")" + session + R"(","type":"user","content":")" + content;
  body += '"';
  if (!key.empty()) body += R"(,"idempotencyKey":")" + key + '"';
  body += '}';
  return body;
}

struct Options {
  std::string mode;
  std::uint16_t port = 0;
  int clients = 64;
  int cores = 1;
  double seconds = 10;
  std::uint64_t count = 0;
  int batch = 0;
  bool keyed = false;
  std::size_t content_bytes = 200;
  std::string core_prefix = "bench_core_";
  std::string core;
  double idle = 5;
  double tail = 1;
  std::vector<std::string> triggers;
  std::uint64_t bytes = 0;
  std::uint64_t batch_items = 0;
  std::uint64_t pause_every = 0;
  double pause_ms = 0;
  std::uint64_t chunk = 0;
  bool unparsable = false;
  int readers = 4;
  double report_seconds = 60;
};

// A unique prefix for this run's sessions and contents, so that runs against one server never
// repeat each other.
std::string run_tag() {
  auto base36 = [](std::uint64_t n) {
    std::string digits;
    do {
      digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
      n /= 36;
    } while (n > 0);
    return digits;
  };
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return base36(static_cast<std::uint64_t>(::getpid())) + "-" +
         base36(static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

std::string core_name(const Options& options, int client) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", client % options.cores + 1);
  return options.core_prefix + digits;
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::int64_t micros(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

struct ClientResult {
  std::vector<std::int64_t> latency_us;
  std::uint64_t messages = 0;
  bool failed = false;
};

// The request body for request `n` of client `k` and the number of messages it carries.
std::string load_body(const Options& options, const std::string& tag, const std::string& session,
                      int client, std::uint64_t n) {
  if (options.batch == 0) {
    const std::string key =
        options.keyed ? tag + "-c" + std::to_string(client) + "-" + std::to_string(n) : "";
    return message_body(session,
                        velk::bench::message_content(tag, client, n, options.content_bytes), key);
  }
  std::string body = R"({"messages":[)";
  for (int i = 0; i < options.batch; ++i) {
    if (i > 0) body += ',';
    const std::uint64_t item = n * static_cast<std::uint64_t>(options.batch) + i;
    body += message_body(
        session, velk::bench::message_content(tag, client, item, options.content_bytes), "");
  }
  body += "]}";
  return body;
}

int run_load(const Options& options) {
  const std::string tag = run_tag();
  const std::uint64_t per_request = options.batch == 0 ? 1 : options.batch;
  const char* path = options.batch == 0 ? "/message" : "/message/batch";
  std::vector<ClientResult> results(static_cast<std::size_t>(options.clients));
  std::latch ready(options.clients);
  std::latch go(1);
  std::atomic<std::uint64_t> claimed{0};
  Clock::time_point until;

  auto client = [&](int k) {
    ClientResult& result = results[static_cast<std::size_t>(k)];
    const std::string core = core_name(options, k);
    const std::string session = "bench-" + tag + "-c" + std::to_string(k);
    Connection connection;
    const bool open = connection.open(options.port) &&
                      accepted(connection.post("/session/start", core, session_start_body(session)),
                               "POST /session/start");
    result.failed = !open;
    ready.count_down();
    go.wait();
    for (std::uint64_t n = 0; open; ++n) {
      if (options.count > 0) {
        if (claimed.fetch_add(per_request) >= options.count) break;
      } else if (Clock::now() >= until) {
        break;
      }
      const std::string body = load_body(options, tag, session, k, n);
      const auto start = Clock::now();
      const std::optional<Answer> answer = connection.post(path, core, body);
      result.latency_us.push_back(micros(Clock::now() - start));
      if (!accepted(answer, path)) {
        result.failed = true;
        break;
      }
      result.messages += per_request;
      if (options.pause_every > 0 && (n + 1) % options.pause_every == 0) {
        std::this_thread::sleep_for(seconds(options.pause_ms / 1000.0));
      }
    }
  };

  std::vector<std::thread> threads;
  for (int k = 0; k < options.clients; ++k) threads.emplace_back(client, k);
  ready.wait();
  const auto start = Clock::now();
  until = start + seconds(options.seconds);
  go.count_down();
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<std::int64_t> all;
  std::uint64_t messages = 0;
  int errors = 0;
  for (const ClientResult& r : results) {
    all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
    messages += r.messages;
    errors += r.failed ? 1 : 0;
  }
  const double requests = static_cast<double>(all.size());
  std::printf("msgs_per_s=%.0f req_per_s=%.0f p50_ms=%.2f p99_ms=%.2f messages=%llu errors=%d\n",
              static_cast<double>(messages) / elapsed, requests / elapsed,
              percentile(all, 0.50) / 1000.0, percentile(all, 0.99) / 1000.0,
              static_cast<unsigned long long>(messages), errors);
  return errors == 0 ? 0 : 1;
}

struct Sample {
  Clock::time_point start;
  Clock::time_point end;
};

int run_probe(const Options& options) {
  const std::string tag = run_tag();
  std::vector<std::vector<Sample>> samples(static_cast<std::size_t>(options.clients));
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::latch ready(options.clients);

  auto client = [&](int k) {
    const std::string session = "bench-" + tag + "-c" + std::to_string(k);
    Connection connection;
    bool ok = connection.open(options.port) &&
              accepted(connection.post("/session/start", options.core, session_start_body(session)),
                       "POST /session/start");
    ready.count_down();
    for (std::uint64_t n = 0; ok && !stop.load(); ++n) {
      const std::string body =
          message_body(session, velk::bench::message_content(tag, k, n, options.content_bytes), "");
      const auto start = Clock::now();
      const std::optional<Answer> answer = connection.post("/message", options.core, body);
      samples[static_cast<std::size_t>(k)].push_back({start, Clock::now()});
      ok = accepted(answer, "POST /message (resident)");
    }
    if (!ok) failed = true;
  };

  std::vector<std::thread> threads;
  for (int k = 0; k < options.clients; ++k) threads.emplace_back(client, k);
  ready.wait();
  std::this_thread::sleep_for(seconds(options.idle));

  const auto trigger_start = Clock::now();
  std::vector<double> trigger_ms(options.triggers.size());
  std::vector<std::thread> triggers;
  for (std::size_t i = 0; i < options.triggers.size(); ++i) {
    triggers.emplace_back([&, i] {
      const std::string& trigger = options.triggers[i];
      const std::size_t colon = trigger.find(':');
      const std::string core = trigger.substr(0, colon);
      const std::string session = colon == std::string::npos ? "" : trigger.substr(colon + 1);
      const std::string body = message_body(
          session,
          velk::bench::message_content(tag, 1000 + static_cast<int>(i), 0, options.content_bytes),
          "");
      Connection connection;
      const auto start = Clock::now();
      const bool ok =
          connection.open(options.port) &&
          accepted(connection.post("/message", core, body), "POST /message (" + core + ")");
      trigger_ms[i] = static_cast<double>(micros(Clock::now() - start)) / 1000.0;
      if (!ok) failed = true;
    });
  }
  for (std::thread& t : triggers) t.join();
  const auto trigger_end = Clock::now();
  std::this_thread::sleep_for(seconds(options.tail));
  stop = true;
  for (std::thread& t : threads) t.join();

  std::vector<std::int64_t> idle;
  std::vector<std::int64_t> loading;
  for (const std::vector<Sample>& list : samples) {
    for (const Sample& s : list) {
      const std::int64_t us = micros(s.end - s.start);
      if (s.end < trigger_start) {
        idle.push_back(us);
      } else if (s.start < trigger_end) {
        loading.push_back(us);
      }
    }
  }
  const std::size_t idle_n = idle.size();
  const std::size_t loading_n = loading.size();
  const double idle_p50 = percentile(idle, 0.50) / 1000.0;
  const double idle_p99 = percentile(idle, 0.99) / 1000.0;
  const double loading_p50 = percentile(loading, 0.50) / 1000.0;
  const double loading_p99 = percentile(loading, 0.99) / 1000.0;
  const double loading_max = percentile(loading, 1.0) / 1000.0;
  std::printf(
      "idle_p50_ms=%.2f idle_p99_ms=%.2f load_p50_ms=%.2f load_p99_ms=%.2f "
      "load_max_ms=%.2f idle_n=%zu load_n=%zu",
      idle_p50, idle_p99, loading_p50, loading_p99, loading_max, idle_n, loading_n);
  for (std::size_t i = 0; i < trigger_ms.size(); ++i)
    std::printf(" trigger%zu_ms=%.1f", i, trigger_ms[i]);
  std::printf("\n");
  return failed ? 1 : 0;
}

int run_one(const Options& options) {
  const std::string tag = run_tag();
  const std::string session = "bench-" + tag + "-one";
  Connection connection;
  if (!connection.open(options.port) ||
      !accepted(connection.post("/session/start", options.core, session_start_body(session)),
                "POST /session/start")) {
    return 1;
  }
  std::string body;
  const char* path = "/message";
  if (options.bytes > 0) {
    body = message_body(session, velk::bench::message_content(tag, 0, 0, options.bytes), "");
  } else {
    path = "/message/batch";
    body = R"({"messages":[)";
    for (std::uint64_t i = 0; i < options.batch_items; ++i) {
      if (i > 0) body += ',';
      body +=
          message_body(session, velk::bench::message_content(tag, 0, i, options.content_bytes), "");
    }
    body += "]}";
  }
  if (options.unparsable) body[0] = '#';
  const std::string request =
      Connection::request_bytes("POST ", path, options.core, body, static_cast<std::size_t>(options.chunk));
  const auto start = Clock::now();
  const std::optional<Answer> answer = connection.send(request);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const bool ok = options.unparsable ? answer && answer->status == 400 &&
                                           answer->body.find("INVALID_JSON") != std::string::npos
                                     : accepted(answer, path);
  if (!ok && options.unparsable) std::fprintf(stderr, "%s: not refused as unparsable\n", path);
  std::printf("seconds=%.3f body_bytes=%zu answer_bytes=%zu\n", took, body.size(),
              answer ? answer->body.size() : 0);
  return ok ? 0 : 1;
}

// Latencies of one kind of request since the last report, filled by many clients.
class Bucket {
 public:
  void add(std::int64_t us) {
    std::lock_guard lock(mutex_);
    samples_.push_back(us);
  }
  std::vector<std::int64_t> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(samples_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::int64_t> samples_;
};

enum ReadKind { kSearch, kRecall, kRecallFull, kFullSearch, kReadKinds };

std::string read_path(int kind, std::uint64_t n) {
  // Terms every message holds, terms few hold and a term none holds, so that the ranking sees
  // long and short postings alike.
  static const char* const kQueries[] = {"deployment",        "retry%20service",
                                         "client%20turn%207", "assistant%20summarised",
                                         "nothingmatches",    "checks"};
  const std::string q = kQueries[n % (sizeof kQueries / sizeof kQueries[0])];
  switch (kind) {
    case kSearch:
      return "/search?q=" + q + "&limit=10";
    case kRecall:
      return "/recall?query=" + q + "&limit=10";
    case kRecallFull:
      return "/recall?query=" + q + "&limit=10&full=true";
    default:
      return "/full/search?q=" + q + "&limit=10";
  }
}

int run_soak(const Options& options) {
  const std::string tag = run_tag();
  Bucket appends;
  Bucket reads[kReadKinds];
  std::atomic<std::uint64_t> errors{0};
  std::atomic<bool> readers_go{false};
  std::atomic<bool> stop{false};
  std::latch ready(options.clients);

  auto writer = [&](int k) {
    const std::string core = core_name(options, k);
    const std::string session = "soak-" + tag + "-c" + std::to_string(k);
    auto connection = std::make_unique<Connection>();
    bool open = connection->open(options.port) &&
                accepted(connection->post("/session/start", core, session_start_body(session)),
                         "POST /session/start");
    ready.count_down();
    if (!open) {
      errors += 1;
      return;
    }
    for (std::uint64_t n = 0; !stop.load(); ++n) {
      const std::string body =
          message_body(session, velk::bench::message_content(tag, k, n, options.content_bytes), "");
      const auto start = Clock::now();
      const std::optional<Answer> answer = connection->post("/message", core, body);
      appends.add(micros(Clock::now() - start));
      if (!accepted(answer, "POST /message")) {
        errors += 1;
        connection = std::make_unique<Connection>();
        if (!connection->open(options.port)) return;
      }
      if (options.pause_ms > 0) std::this_thread::sleep_for(seconds(options.pause_ms / 1000.0));
    }
  };

  auto reader = [&](int r) {
    auto connection = std::make_unique<Connection>();
    if (!connection->open(options.port)) {
      errors += 1;
      return;
    }
    while (!readers_go.load() && !stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::uint64_t n = static_cast<std::uint64_t>(r); !stop.load(); ++n) {
      const int kind = static_cast<int>(n % kReadKinds);
      const std::string core = core_name(options, static_cast<int>(n / kReadKinds));
      const std::string path = read_path(kind, n / kReadKinds);
      const auto start = Clock::now();
      const std::optional<Answer> answer = connection->get(path, core);
      reads[kind].add(micros(Clock::now() - start));
      if (!answer || answer->status != 200) {
        accepted(answer, "GET " + path);
        errors += 1;
        connection = std::make_unique<Connection>();
        if (!connection->open(options.port)) return;
      }
    }
  };

  std::vector<std::thread> threads;
  for (int k = 0; k < options.clients; ++k) threads.emplace_back(writer, k);
  ready.wait();
  for (int r = 0; r < options.readers; ++r) threads.emplace_back(reader, r);
  const auto start = Clock::now();

  auto report = [&](const char* phase) {
    std::vector<std::int64_t> append_us = appends.take();
    std::vector<std::int64_t> all_reads;
    double kind_p99[kReadKinds];
    for (int kind = 0; kind < kReadKinds; ++kind) {
      std::vector<std::int64_t> us = reads[kind].take();
      all_reads.insert(all_reads.end(), us.begin(), us.end());
      kind_p99[kind] = percentile(us, 0.99) / 1000.0;
    }
    std::printf(
        "phase=%s t_s=%.0f appends=%zu append_p50_ms=%.2f append_p99_ms=%.2f append_max_ms=%.2f "
        "reads=%zu read_p99_ms=%.2f read_max_ms=%.2f search_p99_ms=%.2f recall_p99_ms=%.2f "
        "recall_full_p99_ms=%.2f full_search_p99_ms=%.2f errors=%llu\n",
        phase, std::chrono::duration<double>(Clock::now() - start).count(), append_us.size(),
        percentile(append_us, 0.50) / 1000.0, percentile(append_us, 0.99) / 1000.0,
        percentile(append_us, 1.0) / 1000.0, all_reads.size(), percentile(all_reads, 0.99) / 1000.0,
        percentile(all_reads, 1.0) / 1000.0, kind_p99[kSearch], kind_p99[kRecall],
        kind_p99[kRecallFull], kind_p99[kFullSearch],
        static_cast<unsigned long long>(errors.load()));
    std::fflush(stdout);
  };

  if (options.idle > 0) {
    std::this_thread::sleep_for(seconds(options.idle));
    report("idle");
  }
  readers_go = true;
  const auto soak_start = Clock::now();
  const auto until = soak_start + seconds(options.seconds);
  for (auto next = soak_start + seconds(options.report_seconds); next < until + seconds(0.5);
       next += seconds(options.report_seconds)) {
    std::this_thread::sleep_until(std::min(next, until));
    report("soak");
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  return errors.load() == 0 ? 0 : 1;
}

bool parse_options(int argc, char** argv, Options* options) {
  if (argc < 2) return false;
  options->mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--keyed") {
      options->keyed = true;
      continue;
    }
    if (name == "--unparsable") {
      options->unparsable = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (name == "--port") {
      options->port = static_cast<std::uint16_t>(std::atoi(value));
    } else if (name == "--clients") {
      options->clients = std::atoi(value);
    } else if (name == "--cores") {
      options->cores = std::atoi(value);
    } else if (name == "--seconds") {
      options->seconds = std::atof(value);
    } else if (name == "--count") {
      options->count = std::strtoull(value, nullptr, 10);
    } else if (name == "--batch") {
      options->batch = std::atoi(value);
    } else if (name == "--content-bytes") {
      options->content_bytes = std::strtoull(value, nullptr, 10);
    } else if (name == "--core-prefix") {
      options->core_prefix = value;
    } else if (name == "--core") {
      options->core = value;
    } else if (name == "--idle") {
      options->idle = std::atof(value);
    } else if (name == "--tail") {
      options->tail = std::atof(value);
    } else if (name == "--trigger") {
      options->triggers.emplace_back(value);
    } else if (name == "--bytes") {
      options->bytes = std::strtoull(value, nullptr, 10);
    } else if (name == "--batch-items") {
      options->batch_items = std::strtoull(value, nullptr, 10);
    } else if (name == "--pause-every") {
      options->pause_every = std::strtoull(value, nullptr, 10);
    } else if (name == "--readers") {
      options->readers = std::atoi(value);
    } else if (name == "--report-seconds") {
      options->report_seconds = std::atof(value);
    } else if (name == "--pause-ms") {
      options->pause_ms = std::atof(value);
    } else if (name == "--chunk") {
      options->chunk = std::strtoull(value, nullptr, 10);
    } else {
      return false;
    }
  }
  return options->port != 0 && options->clients > 0 && options->cores > 0 && options->batch >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(stderr, "usage: %s load|probe|one --port P [options]; see the file's head\n",
                 argv[0]);
    return 2;
  }
  if (options.mode == "load") return run_load(options);
  if (options.mode == "probe" && !options.core.empty()) return run_probe(options);
  if (options.mode == "soak" && options.readers >= 0 && options.report_seconds > 0) {
    return run_soak(options);
  }
  if (options.mode == "one" && !options.core.empty() &&
      (options.bytes > 0) != (options.batch_items > 0)) {
    return run_one(options);
  }
  std::fprintf(stderr, "%s: bad mode or missing --core/--bytes/--batch-items\n", argv[0]);
  return 2;
}
