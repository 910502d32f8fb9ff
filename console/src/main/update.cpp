#include "main/update.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "config/settings.hpp"
#include "config/variables.hpp"
#include "crypto/sha256.hpp"
#include "main/builtin_roots.hpp"
#include "main/lazy_roots.hpp"

#ifndef DORN_CTL_MANIFEST_ENDPOINT
#error "DORN_CTL_MANIFEST_ENDPOINT must name the manifest address"
#endif

namespace dorn_ctl {
namespace {

constexpr std::size_t kManifestCap = 1 << 20;
constexpr long kMaxRedirects = 5;
constexpr long kConnectTimeoutSeconds = 30;
// The kernel client's bounds: 30 s to connect, and a server that stalls ends the fetch after 30 s
// of less than a byte a second. The whole fetch, redirects included, takes at most a minute, so
// that a server dribbling a byte at a time cannot hold the console either.
constexpr long kStallSeconds = 30;
constexpr long kFetchTimeoutSeconds = 60;

struct Download {
  std::string body;
  bool over_cap = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  const std::size_t n = size * count;
  if (download->body.size() + n > kManifestCap) {
    download->over_cap = true;
    return 0;
  }
  download->body.append(data, n);
  return n;
}

// The manifest address, and PEM text trusted in addition to the built-in roots. Only the test
// build reads them from its two test variables; the release build has neither.
struct Trust {
  std::string url = DORN_CTL_MANIFEST_ENDPOINT;
  std::string extra_pem;
};

Trust trust_settings() {
  Trust trust;
#ifdef DORN_CTL_TEST_BUILD
  if (auto url = config::env_text(config::var::kTestManifestUrl.name)) trust.url = *url;
  if (auto ca = config::env_text(config::var::kTestExtraCa.name)) {
    std::ifstream in(*ca, std::ios::binary);
    trust.extra_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
#endif
  return trust;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

std::string latest_text(const nlohmann::json& latest, const char* key) {
  if (!latest.is_object()) return "?";
  auto it = latest.find(key);
  if (it == latest.end() || !it->is_string()) return "?";
  return it->get<std::string>();
}

CURLcode use_roots(CURL*, void* ssl_ctx, void* roots) {
  static_cast<LazyRoots*>(roots)->attach(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

void write_err(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

void write_out(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

tl::expected<nlohmann::json, CtlError> fetch_manifest() {
  const Trust trust = trust_settings();
  std::string roots(builtin_roots_pem());
  if (!trust.extra_pem.empty()) {
    roots += '\n';
    roots += trust.extra_pem;
  }
  LazyRoots trusted(roots);

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return tl::unexpected(CtlError{"manifest fetch: cannot create an HTTP client", 1});
  CURL* h = handle.get();
  Download download;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, trust.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kFetchTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "dorn-ctl/0.3.0");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the built-in roots: no CA file and no CA directory, so that nothing of the system's
  // store is read at run time; each connection's verification takes what it needs of them.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_roots);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trusted);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kManifestCap));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    const std::string why = download.over_cap || rc == CURLE_FILESIZE_EXCEEDED
                                ? "body larger than " + size_text(kManifestCap)
                            : error[0] != '\0' ? std::string(error)
                                               : std::string(curl_easy_strerror(rc));
    return tl::unexpected(CtlError{"manifest fetch: " + why, 1});
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    return tl::unexpected(CtlError{"manifest fetch: HTTP " + std::to_string(status), 1});
  }
  auto parsed = velk::json::parse(download.body);
  if (!parsed) return tl::unexpected(CtlError{"manifest parse: " + parsed.error().text, 1});
  return std::move(*parsed);
}

tl::expected<std::string, CtlError> sha256_file(const std::string& path, std::uint64_t max_bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return tl::unexpected(CtlError{"read " + path + ": " + std::strerror(errno), 1});
  }
  velk::crypto::Sha256 hasher;
  std::vector<char> buffer(std::size_t{1} << 16);
  std::uint64_t total = 0;
  bool over_cap = false;
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    total += n;
    if (total > max_bytes) {
      over_cap = true;
      break;
    }
    hasher.update(std::string_view(buffer.data(), n));
  }
  const bool failed = std::ferror(file) != 0;
  const int err = errno;
  std::fclose(file);
  if (over_cap) {
    return tl::unexpected(CtlError{"read " + path + ": larger than " + size_text(max_bytes), 1});
  }
  if (failed) return tl::unexpected(CtlError{"read " + path + ": " + std::strerror(err), 1});
  return hasher.hex_digest();
}

std::string manifest_digest(const nlohmann::json& latest, const std::string& platform) {
  if (!latest.is_object()) return "";
  // The platform goes into the pointer unescaped: "~" or "/" in it may make the pointer
  // malformed or resolve elsewhere, which counts as no digest.
  auto artifacts = latest.find("artifacts");
  if (artifacts == latest.end() || !artifacts->is_object()) return "";
  std::string_view rest = platform;
  const nlohmann::json* node = &*artifacts;
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rest.find('/', start);
    tokens.emplace_back(
        rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  tokens.emplace_back("sha256");
  for (std::string& token : tokens) {
    // Unescape as a JSON pointer reader would; a "~" followed by anything but 0 or 1 is malformed.
    std::string key;
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] != '~') {
        key += token[i];
        continue;
      }
      if (i + 1 >= token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return "";
      key += token[i + 1] == '0' ? '~' : '/';
      ++i;
    }
    if (node->is_object()) {
      auto it = node->find(key);
      if (it == node->end()) return "";
      node = &*it;
    } else if (node->is_array()) {
      if (key.empty() || (key.size() > 1 && key[0] == '0')) return "";
      std::size_t index = 0;
      for (char c : key) {
        if (c < '0' || c > '9' || index > node->size()) return "";
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= node->size()) return "";
      node = &(*node)[index];
    } else {
      return "";
    }
  }
  return node->is_string() ? node->get<std::string>() : "";
}

int run_update(bool json, const std::string& action, const std::optional<std::string>& binary,
               const std::optional<std::string>& platform_option) {
  auto manifest = fetch_manifest();
  if (!manifest) {
    write_err(manifest.error().message);
    return manifest.error().exit_code;
  }
  static const nlohmann::json kNull;
  const nlohmann::json* latest_ptr = &kNull;
  if (manifest->is_object()) {
    auto it = manifest->find("latest");
    if (it != manifest->end()) latest_ptr = &*it;
  }
  const nlohmann::json& latest = *latest_ptr;
  const std::string version = latest_text(latest, "version");

  if (action == "check" && !binary) {
    const std::string released = latest_text(latest, "releasedAt");
    const std::string notes = latest_text(latest, "notesUrl");
    print_json(json, {{"hint", "manualCheckOnly — apply = bewusster Schritt (Vertrag)"},
                      {"latest", version},
                      {"notesUrl", notes},
                      {"releasedAt", released}});
    if (!json) {
      write_out("latest:  " + printable(version) + " (" + printable(released) + ")");
      write_out("notes:   " + printable(notes));
      write_out(
          "hint:    manualCheckOnly — kein Auto-Download; --binary <pfad> für "
          "SHA256-Vergleich");
    }
    return 0;
  }
  if (action == "check") {
    const std::string platform = platform_option.value_or("windows-x86_64");
    auto local = sha256_file(*binary);
    if (!local) {
      write_err(local.error().message);
      return local.error().exit_code;
    }
    const std::string expected = manifest_digest(latest, platform);
    const bool match = !expected.empty() && expected == *local;
    print_json(json, {{"latest", version},
                      {"localSha256", *local},
                      {"manifestSha256", expected},
                      {"match", match},
                      {"platform", platform}});
    if (!json && !match) {
      write_err("✗ hash mismatch [" + printable(platform) + "] — local " + local->substr(0, 16) +
                " vs manifest " + printable(expected.substr(0, 16)));
    }
    return match ? 0 : 3;
  }
  if (action == "apply") {
    const std::string notes = latest_text(latest, "notesUrl");
    print_json(json, {{"action", "apply"},
                      {"latest", version},
                      {"mode", "manualCheckOnly"},
                      {"notesUrl", notes},
                      {"steps",
                       {"download verified artifact from notesUrl",
                        "verify: sha256sum <binary> vs manifest", "swap the binary + restart"}}});
    if (!json) {
      write_err("apply: manual step by contract — download verified artifact from");
      write_err("  " + printable(notes));
      write_err("verify: sha256sum <binary> vs manifest, then swap the binary + restart.");
    }
    return 0;
  }
  write_err("unknown action: " + action + " (check|apply)");
  return 2;
}

}  // namespace dorn_ctl
