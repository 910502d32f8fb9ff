// The embedding library in one host process, stopped in the middle of a stream of appends and
// started again on the same port and directory, many times over: each run serves at once, no
// acknowledged entry is lost, the twig files stay in order, and nothing of a stopped run stays
// behind (descriptors, threads, memory; the leak check at exit sees the rest). It links none of
// the server's modules: the library's copies are its own, and the host's would be other ones.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface, whose header g++ does not ship.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "base/testing.hpp"
#include "support/http_client.hpp"
#include "velk_core.h"

namespace velk::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kLoopback = "127.0.0.1";
constexpr int kCycles = 20;
constexpr int kClients = 16;
// Acknowledged appends a run must have served before it is stopped.
constexpr std::size_t kAcksPerRun = 64;

using Json = nlohmann::json;

Json parse(std::string_view text) { return Json::parse(text, nullptr, false); }

std::vector<std::string> file_lines(const stdfs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

stdfs::path twig_file(const stdfs::path& core_dir, std::uint64_t twig_id) {
  const std::string digits = std::to_string(twig_id);
  return core_dir / "twigs" /
         ("twig_" + std::string(6 - std::min<std::size_t>(6, digits.size()), '0') + digits +
          ".jsonl");
}

template <class Pred>
bool eventually(Pred done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A port that was free a moment ago. Not port 0, which would give every run another port: the
// point is to bind the same one again right after a stop.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = fd >= 0 &&
                     ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (fd >= 0) ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    (void)entry;
    ++n;
  }
  return n;
}

// The memory the process holds: under AddressSanitizer the bytes allocated and not freed, since
// its quarantine keeps freed memory resident for a while; otherwise the resident set.
std::size_t memory_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

struct Usage {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::size_t memory = 0;
};

Usage usage() {
  return Usage{entries_in("/proc/self/fd"), entries_in("/proc/self/task"), memory_bytes()};
}

struct Ack {
  std::string entry_hash;
  std::uint64_t twig_id = 0;
  std::uint64_t twig_pos = 0;
};

std::string message_body(int run, int client, int i) {
  Json body = Json::object();
  body["sessionId"] = "s1";
  body["content"] = "run " + std::to_string(run) + " client " + std::to_string(client) +
                    " message " + std::to_string(i);
  return body.dump();
}

// Appends from `kClients` connections until `stop` or until the server is gone.
class Writers {
 public:
  Writers(std::uint16_t port, int run) {
    for (int c = 0; c < kClients; ++c) {
      threads_.emplace_back([this, port, run, c] {
        HttpConnection connection(kLoopback, port);
        for (int i = 0; !stop_.load(); ++i) {
          std::optional<HttpResponse> response =
              connection.request("POST", "/message", {}, message_body(run, c, i));
          if (!response) return;
          if (response->status != 200) continue;
          const Json answer = parse(response->body);
          const std::lock_guard lock(mutex_);
          acks_.push_back(Ack{answer["entryHash"].get<std::string>(),
                              answer["twigId"].get<std::uint64_t>(),
                              answer["twigPos"].get<std::uint64_t>()});
        }
      });
    }
  }
  ~Writers() { join(); }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  std::size_t acked() {
    const std::lock_guard lock(mutex_);
    return acks_.size();
  }
  // Stops and joins the writers; the acknowledged entries.
  std::vector<Ack> join() {
    stop_.store(true);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    const std::lock_guard lock(mutex_);
    return acks_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Ack> acks_;
  std::vector<std::thread> threads_;
};

bool serves(std::uint16_t port) {
  return eventually([port] {
    std::optional<HttpResponse> health = http_request(kLoopback, port, "GET", "/health");
    return health && health->status == 200;
  });
}

void expect_found(const stdfs::path& core_dir, const std::vector<Ack>& acks) {
  std::map<std::uint64_t, std::vector<std::string>> twigs;
  for (const Ack& ack : acks) {
    if (!twigs.contains(ack.twig_id)) twigs[ack.twig_id] = file_lines(twig_file(core_dir, ack.twig_id));
    const std::vector<std::string>& lines = twigs[ack.twig_id];
    ASSERT_LT(ack.twig_pos, lines.size()) << ack.entry_hash;
    EXPECT_EQ(parse(lines[ack.twig_pos])["entryHash"], ack.entry_hash);
  }
}

TEST(EmbedCyclesTest, StopsInMidStreamLoseNoAcknowledgedEntryAndLeaveNothingBehind) {
  test_support::TempDir dir;
  const stdfs::path data = dir.path() / "data";
  const stdfs::path core_dir = data / "tenants" / "default";
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  std::vector<Ack> previous;
  std::optional<Usage> after_first;
  for (int run = 0; run < kCycles; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(velk_start_server(port, data.c_str()), 0);
    ASSERT_TRUE(serves(port));
    if (run == 0) {
      std::optional<HttpResponse> started =
          http_request(kLoopback, port, "POST", "/session/start", {}, R"({"sessionId":"s1"})");
      ASSERT_TRUE(started.has_value());
      ASSERT_EQ(started->status, 200) << started->body;
    }
    Writers writers(port, run);
    ASSERT_TRUE(eventually([&] { return writers.acked() >= kAcksPerRun; }));
    // The first append of this run loaded the core, with the previous run's WAL replayed.
    expect_found(core_dir, previous);
    ASSERT_EQ(velk_stop_server(), 0);
    previous = writers.join();
    if (run == 0) after_first = usage();
  }
  const Usage last = usage();
  EXPECT_EQ(last.descriptors, after_first->descriptors);
  EXPECT_EQ(last.threads, after_first->threads);
  // Nineteen runs' worth of kept cores, indexes and runtimes would show far above this.
  EXPECT_LT(last.memory, after_first->memory + (32u << 20));

  // One more load, then every line of every twig file sits at its own position.
  ASSERT_EQ(velk_start_server(port, data.c_str()), 0);
  ASSERT_TRUE(serves(port));
  std::optional<HttpResponse> load =
      http_request(kLoopback, port, "POST", "/message", {}, message_body(kCycles, 0, 0));
  ASSERT_TRUE(load.has_value());
  ASSERT_EQ(load->status, 200) << load->body;
  expect_found(core_dir, previous);
  std::size_t lines_seen = 0;
  for (std::uint64_t id = 0; stdfs::exists(twig_file(core_dir, id)); ++id) {
    const std::vector<std::string> lines = file_lines(twig_file(core_dir, id));
    for (std::size_t pos = 0; pos < lines.size(); ++pos) {
      const Json line = parse(lines[pos]);
      ASSERT_EQ(line["twigId"], id) << lines[pos];
      ASSERT_EQ(line["twigPos"], pos) << lines[pos];
    }
    lines_seen += lines.size();
  }
  EXPECT_GE(lines_seen, kCycles * kAcksPerRun);
  ASSERT_EQ(velk_stop_server(), 0);
}

}  // namespace
}  // namespace velk::testing
