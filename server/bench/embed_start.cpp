// Start to first answer of the embedded server against the program, side by side in one run:
//
//   velk_embed_start <velk-core> <empty data dir> <data dir with a large core> <core id> [runs]
//
// For each data directory, `runs` rounds, each timing once the embedding (velk_start_server to
// the first 200) and once the program (exec to the first 200), alternately, on one port. The
// first request is GET /health for the empty directory, and POST /init of <core id> (which loads
// that core) for the other. Then `runs` times stop-to-rebind: from velk_stop_server to the first
// 200 of GET /health of a server started at once on the same port. Prints median, mean, min and
// max in milliseconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "velk_core.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("free port");
    std::exit(1);
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// One request on its own connection; the status, or -1 when nothing answered.
int request(std::uint16_t port, const std::string& head) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size())) {
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer - 1, 0);
    if (got > 12 && std::strncmp(buffer, "HTTP/1.1 ", 9) == 0) status = std::atoi(buffer + 9);
  }
  if (fd >= 0) ::close(fd);
  return status;
}

// Polls `head` until it answers 200; the milliseconds since `from`.
double until_200(std::uint16_t port, const std::string& head, Clock::time_point from) {
  const auto give_up = from + std::chrono::seconds(120);
  while (request(port, head) != 200) {
    if (Clock::now() > give_up) {
      std::fprintf(stderr, "no 200 within 120 s\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

double embedded(std::uint16_t port, const char* dir, const std::string& head) {
  const auto from = Clock::now();
  if (velk_start_server(port, dir) != 0) {
    std::fprintf(stderr, "velk_start_server failed\n");
    std::exit(1);
  }
  const double ms = until_200(port, head, from);
  velk_stop_server();
  return ms;
}

double program(const char* binary, std::uint16_t port, const char* dir, const std::string& head) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VELK_PORT=", 10) != 0 && std::strncmp(*e, "VELK_BASE_DIR=", 14) != 0 &&
        std::strncmp(*e, "SPDLOG_LEVEL=", 13) != 0) {
      env_text.emplace_back(*e);
    }
  }
  env_text.push_back("VELK_PORT=" + std::to_string(port));
  env_text.push_back(std::string("VELK_BASE_DIR=") + dir);
  env_text.push_back("SPDLOG_LEVEL=off");
  std::vector<char*> env;
  for (std::string& text : env_text) env.push_back(text.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(binary), nullptr};
  const auto from = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, binary, nullptr, nullptr, argv, env.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  const double ms = until_200(port, head, from);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms;
}

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  std::printf("%-34s median %8.2f  mean %8.2f  min %8.2f  max %8.2f  ms (%zu runs)\n", name,
              ms[ms.size() / 2], mean, ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <velk-core> <empty dir> <large dir> <core id> [runs]\n",
                 argv[0]);
    return 2;
  }
  const char* binary = argv[1];
  const int runs = argc > 5 ? std::atoi(argv[5]) : 20;
  const std::uint16_t port = free_port();
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string init = std::string("POST /init HTTP/1.1\r\nHost: 127.0.0.1\r\nx-tenant-id: ") +
                           argv[4] + "\r\nContent-Length: 0\r\n\r\n";

  struct Case {
    const char* name;
    const char* dir;
    const std::string* head;
  };
  const Case cases[] = {{"empty data dir", argv[2], &health},
                        {"core of the large dir", argv[3], &init}};
  for (const Case& c : cases) {
    std::vector<double> in_process;
    std::vector<double> spawned;
    for (int i = 0; i < runs; ++i) {
      in_process.push_back(embedded(port, c.dir, *c.head));
      spawned.push_back(program(binary, port, c.dir, *c.head));
    }
    report((std::string("embedded, ") + c.name).c_str(), in_process);
    report((std::string("program,  ") + c.name).c_str(), spawned);
  }

  std::vector<double> rebind;
  if (velk_start_server(port, argv[2]) != 0) return 1;
  until_200(port, health, Clock::now());
  for (int i = 0; i < runs; ++i) {
    const auto from = Clock::now();
    velk_stop_server();
    if (velk_start_server(port, argv[2]) != 0) return 1;
    rebind.push_back(until_200(port, health, from));
  }
  velk_stop_server();
  report("stop to rebound first 200", rebind);
  return 0;
}
