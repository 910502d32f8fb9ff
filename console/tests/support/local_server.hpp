#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

// A one-thread HTTP/1.1 server on 127.0.0.1 for the console's tests: plain or TLS, it records
// each request's head and answers it with the bytes a test gives, then closes the connection.
namespace dorn_ctl::testing {

// The full answer (status line, headers, body) to a request whose head is `head`.
using Responder = std::function<std::string(const std::string& head)>;

// "HTTP/1.1 {status} X" with Content-Length, `extra` header lines and `body`.
[[nodiscard]] std::string http_answer(int status, const std::string& body,
                                      const std::string& extra = "");

// Certificates made with the openssl command: a CA of its own, and a server certificate for
// 127.0.0.1 signed by it. Files live under `dir`.
struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
// Nullopt when the openssl command failed.
[[nodiscard]] std::optional<TestPki> make_test_pki(const std::filesystem::path& dir,
                                                   const std::string& name);

class LocalServer {
 public:
  // Plain HTTP, or TLS with the server certificate of `pki` when given.
  explicit LocalServer(Responder respond, const TestPki* pki = nullptr);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  [[nodiscard]] bool ok() const { return listen_fd_ >= 0; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The request heads received so far, in order.
  [[nodiscard]] std::vector<std::string> requests() const;
  // The connections accepted so far, also those that never sent a whole request head.
  [[nodiscard]] int connections() const;

 private:
  void serve();
  void handle(int fd);

  Responder respond_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  std::thread thread_;
};

}  // namespace dorn_ctl::testing
