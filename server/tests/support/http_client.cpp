/*
 * Writes HTTP/1.1 requests as plain text to a blocking socket and parses the answers back. A
 * request passes through format_request() and send(); read_response() then cuts the head and body
 * out of buffer_, which fill() extends by one recv() at a time. Bytes after a response stay in
 * buffer_ for the next one, so answers on a kept connection must be read in order. Failures come
 * back as false or an empty optional, after which the buffer may hold part of a message.
 */
#include "support/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velk::testing {
namespace {

// This bounds each recv() by itself, not a whole response.
constexpr int kReceiveTimeoutSeconds = 60;

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower() is undefined for the negative values a plain
  // char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// The lookup is in lower case because read_response() stores the names that way.
std::string HttpResponse::header(const std::string& name) const {
  const auto it = headers.find(lower(name));
  return it == headers.end() ? "(absent)" : it->second;
}

// The given fields are written unchanged, so a caller that passes a body must not name
// Content-Length as well, or it would appear twice.
std::string format_request(std::string_view method, std::string_view target,
                           const HeaderList& headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  const bool names_host = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
    return lower(header.first) == "host";
  });
  // The server is reached on loopback, and without a token it serves only loopback authorities.
  if (!names_host) out.append("Host: 127.0.0.1\r\n");
  for (const auto& [name, value] : headers)
    out.append(name).append(": ").append(value).append("\r\n");
  if (!body.empty())
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

HttpConnection::HttpConnection(const std::string& ip, std::uint16_t port) {
  // The storage is large enough for either address family, and zeroing it leaves the fields not
  // set below at 0.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  // A colon occurs in IPv6 literals but not in IPv4 ones. Host names such as "localhost" fail in
  // inet_pton() and leave the object unconnected.
  if (ip.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &addr->sin6_addr) != 1) return;
    length = sizeof(sockaddr_in6);
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &addr->sin_addr) != 1) return;
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return;
  // A recv() that waits this long fails with EAGAIN: fill() reports that as false,
  // closed_by_peer() as a connection still open.
  timeval timeout{kReceiveTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return;
  }
  // The descriptor is stored only after connect() has succeeded, so a non-negative fd_ means a
  // connection was made and the destructor has to close it.
  fd_ = fd;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. The call may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpConnection::fill() {
  if (fd_ < 0) return false;
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpConnection::read_response(bool head_only) {
  std::size_t head_end;
  // The search starts over after each fill(), since the blank line can arrive split between two
  // reads.
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  const std::string head = buffer_.substr(0, head_end);
  buffer_.erase(0, head_end + 4);

  HttpResponse response;
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  const std::size_t space = status_line.find(' ');
  if (space == std::string::npos) return std::nullopt;
  // For "HTTP/1.1 200 OK" atoi() starts after the first space and stops at the next, giving 200.
  response.status = std::atoi(status_line.c_str() + space + 1);
  // line_end is the CRLF before the next field; it becomes npos after the last field, or at once
  // when the head is a status line alone.
  while (line_end != std::string::npos) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(
        line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated field name replaces the earlier value.
      response.headers[lower(line.substr(0, colon))] = value;
    }
    line_end = next;
  }
  // This comes before the framing fields are looked at: a HEAD answer may state the length of a
  // body that is not sent, and waiting for it would run into the time-out.
  if (head_only) return response;
  if (lower(response.header("transfer-encoding")) == "chunked") {
    std::optional<std::string> body = read_chunked_body();
    if (!body) return std::nullopt;
    response.body = std::move(*body);
    return response;
  }
  const auto length = response.headers.find("content-length");
  if (length == response.headers.end() && response.status >= 200 && response.status != 204 &&
      response.status != 304) {
    // Neither a length nor chunks: the body ends where the server closes the connection.
    while (fill()) {
    }
    response.body = std::move(buffer_);
    buffer_.clear();
    return response;
  }
  // No length at this point means a 1xx, 204 or 304 answer, which has no body.
  const std::size_t size =
      length == response.headers.end() ? 0 : std::strtoull(length->second.c_str(), nullptr, 10);
  while (buffer_.size() < size) {
    if (!fill()) return std::nullopt;
  }
  response.body = buffer_.substr(0, size);
  buffer_.erase(0, size);
  return response;
}

std::optional<std::string> HttpConnection::read_line() {
  std::size_t end;
  while ((end = buffer_.find("\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 2);
  return line;
}

std::optional<std::string> HttpConnection::read_chunked_body() {
  std::string body;
  for (;;) {
    const std::optional<std::string> size_line = read_line();
    if (!size_line) return std::nullopt;
    char* end = nullptr;
    // The size is hexadecimal and parsing stops at a chunk extension: "1a;x=1" gives 26. A line
    // without a leading number fails.
    const unsigned long long size = std::strtoull(size_line->c_str(), &end, 16);
    if (end == size_line->c_str()) return std::nullopt;
    if (size == 0) break;
    // The two extra bytes are the CRLF after the data: a chunk "hello" needs 7 bytes in the
    // buffer.
    while (buffer_.size() < size + 2) {
      if (!fill()) return std::nullopt;
    }
    if (buffer_.compare(size, 2, "\r\n") != 0) return std::nullopt;
    body.append(buffer_, 0, size);
    buffer_.erase(0, size + 2);
  }
  // Trailer fields, if any, up to the empty line that ends the message.
  for (;;) {
    const std::optional<std::string> trailer = read_line();
    if (!trailer) return std::nullopt;
    if (trailer->empty()) return body;
  }
}

std::optional<HttpResponse> HttpConnection::request(std::string_view method,
                                                    std::string_view target,
                                                    const HeaderList& headers,
                                                    std::string_view body) {
  if (!send(format_request(method, target, headers, body))) return std::nullopt;
  return read_response(method == "HEAD");
}

bool HttpConnection::closed_by_peer() {
  if (fd_ < 0) return true;
  // Unread bytes count as open, because the end of the stream can only be seen after them.
  if (!buffer_.empty()) return false;
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, 0);
  if (n > 0) {
    // The probe took a real byte of a response, so it goes back for the next read.
    buffer_.push_back(byte);
    return false;
  }
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

std::optional<HttpResponse> http_request(const std::string& ip, std::uint16_t port,
                                         std::string_view method, std::string_view target,
                                         const HeaderList& headers, std::string_view body) {
  HttpConnection connection(ip, port);
  if (!connection.connected()) return std::nullopt;
  return connection.request(method, target, headers, body);
}

}  // namespace velk::testing
