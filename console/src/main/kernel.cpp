#include "main/kernel.hpp"

#include <chrono>
#include <memory>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace dorn_ctl {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kAnswerTimeout = std::chrono::seconds(30);

struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  std::optional<std::chrono::steady_clock::time_point> connected_at;
  bool answer_timed_out = false;
  bool over_cap = false;
};

// Stops the transfer at the cap: returning less than it was given makes libcurl end it.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > kAnswerCap - transfer->body.size()) {
    transfer->over_cap = true;
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

// Ends a transfer whose answer is not complete 30 s after the connection was made: the connect
// time-out alone would let a server that accepts and never answers hold the console forever.
int watch(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (!transfer->connected_at) {
    curl_off_t connect_us = 0;
    if (curl_easy_getinfo(transfer->handle, CURLINFO_CONNECT_TIME_T, &connect_us) == CURLE_OK &&
        connect_us > 0) {
      transfer->connected_at = now;
    }
    return 0;
  }
  if (now - *transfer->connected_at > kAnswerTimeout) {
    transfer->answer_timed_out = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "Name: value", or "Name;" for an empty value, which is how libcurl sends a header with nothing
// after the colon instead of dropping it.
std::string header_line(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  return line;
}

}  // namespace

tl::expected<void, CtlError> check_token(std::string_view token, std::string_view origin) {
  for (std::size_t i = 0; i < token.size(); ++i) {
    const auto byte = static_cast<unsigned char>(token[i]);
    if (byte < 0x20 || byte == 0x7f) {
      return tl::unexpected(CtlError{"token from " + std::string(origin) + " refused: " +
                                         control_text(byte, i) + "; nothing was sent",
                                     1});
    }
  }
  return {};
}

KernelClient KernelClient::make(std::uint16_t port, std::string token) {
  return KernelClient{"http://127.0.0.1:" + std::to_string(port), std::move(token)};
}

tl::expected<KernelAnswer, CtlError> kernel_request(const KernelClient& client,
                                                    std::string_view method, std::string_view path,
                                                    const std::optional<nlohmann::json>& body) {
  // The caller names where the token came from; this is the last guard for one that did not.
  if (auto sendable = check_token(client.token, "the settings"); !sendable) {
    return tl::unexpected(sendable.error());
  }
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle)
    return tl::unexpected(CtlError{"kernel unreachable: cannot create an HTTP client", 1});
  CURL* h = handle.get();
  Transfer transfer;
  transfer.handle = h;
  char error[CURL_ERROR_SIZE] = {};

  const std::string url = client.base_url + std::string(path);
  const std::string method_text(method);
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, header_line("x-velk-internal-token", client.token).c_str());
  raw = curl_slist_append(raw, header_line("x-admin-token", client.token).c_str());
  std::string payload;
  if (body) {
    raw = curl_slist_append(raw, "Content-Type: application/json");
    payload = velk::json::dump(*body);
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "dorn-ctl/0.3.0");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kAnswerCap));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string why = transfer.answer_timed_out ? "no complete answer within 30 s of connecting"
                      : transfer.over_cap || rc == CURLE_FILESIZE_EXCEEDED
                          ? "answer larger than " + size_text(kAnswerCap)
                      : error[0] != '\0' ? std::string(error)
                                         : std::string(curl_easy_strerror(rc));
    return tl::unexpected(CtlError{"kernel unreachable: " + why, 1});
  }
  KernelAnswer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  auto parsed = velk::json::parse(transfer.body);
  if (parsed) answer.body = std::move(*parsed);
  return answer;
}

tl::expected<nlohmann::json, CtlError> kernel_health(const KernelClient& client) {
  auto answer = kernel_request(client, "GET", "/health");
  if (!answer) return tl::unexpected(answer.error());
  if (answer->status != 200) {
    return tl::unexpected(CtlError{"health: HTTP " + std::to_string(answer->status), 1});
  }
  return std::move(answer->body);
}

}  // namespace dorn_ctl
