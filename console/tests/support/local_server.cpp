/*
 * Serves canned HTTP answers over loopback, plain or TLS, one connection at a time on a single
 * background thread. The constructor prepares the TLS context, the listening socket and the stop
 * pipe before it starts the thread, which then reads them without a lock. The request list and the
 * connection count are shared with the test's thread and guarded by the mutex. The destructor
 * wakes the thread through the pipe and joins it before it releases what the thread uses.
 */
#include "support/local_server.hpp"

#include <cstdlib>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dorn_ctl::testing {

// `extra` is pasted in as it is, so each of its header lines must bring its own "\r\n". A body of
// "{}" gives "Content-Length: 2".
std::string http_answer(int status, const std::string& body, const std::string& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// `dir` must exist, and neither it nor `name` may hold a single quote, which would end the shell
// quoting. Every file name starts with `name`, so several sets can share one directory.
std::optional<TestPki> make_test_pki(const std::filesystem::path& dir, const std::string& name) {
  TestPki pki{dir / (name + "-ca.crt"), dir / (name + "-server.crt"), dir / (name + "-server.key")};
  const std::string d = dir.string() + "/" + name;
  const std::string script =
      "set -e; cd '" + dir.string() +
      "'; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj '/CN=" +
      name + " test root' -keyout '" + d + "-ca.key' -out '" + d +
      "-ca.crt' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout '" +
      d + "-server.key' -out '" + d +
      "-server.csr'; "
      "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > '" +
      d +
      "-ext'; "
      "openssl x509 -req -in '" +
      d + "-server.csr' -CA '" + d + "-ca.crt' -CAkey '" + d +
      "-ca.key' -CAcreateserial -days 2 -extfile '" + d + "-ext' -out '" + d + "-server.crt'";
  // With `set -e` the subshell stops at the first command that fails, so its exit status covers
  // every step.
  const std::string quoted = "(" + script + ") >/dev/null 2>&1";
  if (std::system(quoted.c_str()) != 0) return std::nullopt;
  return pki;
}

LocalServer::LocalServer(Responder respond, const TestPki* pki) : respond_(std::move(respond)) {
  if (pki != nullptr) {
    tls_ = SSL_CTX_new(TLS_server_method());
    // An early return leaves listen_fd_ at -1, so ok() is false and no thread runs; the destructor
    // still frees the context.
    if (tls_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_, pki->server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, pki->server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is 0, so the kernel picks a free one, which getsockname then reads back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::pipe(stop_pipe_) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

LocalServer::~LocalServer() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)::write(stop_pipe_[1], &byte, 1);
    // Joining comes before the closes, since serve() polls these descriptors. A connection in
    // progress is finished first, so a responder that blocks also holds up the destructor.
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::vector<std::string> LocalServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int LocalServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void LocalServer::serve() {
  // A client that gives up on the certificate closes while the TLS layer may still write (its
  // session tickets): that must fail the write, not kill the test with SIGPIPE. Blocked in this
  // thread only, so that the console processes the tests start keep the default.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // Counted before the handshake, so a client that refuses the certificate still shows up in
      // connections().
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    handle(fd);
    ::close(fd);
  }
}

void LocalServer::handle(int fd) {
  // A peer that stops talking must not hold the server: every read waits at most this long.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      // OpenSSL keeps its error queue per thread, and this thread goes on to serve the next
      // connection, so leftovers are dropped here.
      ERR_clear_error();
      return;
    }
  }
  std::string head;
  char buffer[4096];
  // The limit is checked before each read, so a head of 65535 bytes can still grow by one full
  // buffer to 69631. Bytes that arrive together with the end of the head stay in it.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 16)) {
    const int n = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer)
                                 : static_cast<int>(::read(fd, buffer, sizeof buffer));
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    {
      // The head is recorded before the responder runs, and the lock is released in between, so
      // requests() works even while a responder blocks.
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    const std::string answer = respond_(head);
    std::size_t sent = 0;
    // A write may take only part of the answer, so the loop goes on from `sent`. An empty answer
    // sends nothing and just ends the connection.
    while (sent < answer.size()) {
      const int n = ssl != nullptr ? SSL_write(ssl, answer.data() + sent,
                                               static_cast<int>(answer.size() - sent))
                                   : static_cast<int>(::send(fd, answer.data() + sent,
                                                             answer.size() - sent, MSG_NOSIGNAL));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
}

}  // namespace dorn_ctl::testing
