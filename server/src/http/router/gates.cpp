/*
 * Decides from the settings, the peer address and the headers whether a request may pass.
 * read_gate_settings gathers the settings that the decisions take as an argument, and the internal
 * token splits them into two modes. With a token, token_gate_passed and is_owner compare presented
 * credentials against it, and browser_refusal has nothing to say. Without one, a known peer must
 * be loopback, and browser_refusal reduces Host and Origin to a lowercased host that is_local_host
 * judges. RefusalLogThrottle alone changes shared state, one atomic slot for each refusal kind.
 */
#include <algorithm>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "envcfg/envcfg.hpp"
#include "envcfg/variables.hpp"
#include "http/router/router.hpp"

// The router's gate decisions, a unit of their own so that they can be linked without the routes.
namespace velk::http::router {
namespace {

// Folds A to Z only and leaves other bytes as they are, so the result does not depend on the
// process locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) {
  return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f');
}

bool is_name_byte(char c) {
  return is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
}
// A byte filter only: ":::" passes here, and is_ipv6 settles later whether the text is an address.
bool is_bracketed_byte(char c) { return is_hex_digit(c) || c == ':' || c == '.'; }

bool is_port(std::string_view port) {
  // At most five digits are let through, so the sum below peaks at 99999 and cannot overflow;
  // "70000" gets this far and fails the range check.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) {
    return false;
  }
  unsigned value = 0;
  for (const char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

bool is_scheme(std::string_view scheme) {
  // The emptiness test must come first, because front() on an empty view is undefined.
  if (scheme.empty() || !is_letter(scheme.front())) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

bool is_ipv4(const std::string& text) {
  in_addr v4{};
  // inet_pton gives 1 only for a full dotted quad, so a short form such as "127.1" counts as a
  // name, not as an address.
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// "localhost" and its subdomains resolve to this machine by rule, never through a site's DNS.
bool is_localhost_name(std::string_view name) {
  // One trailing dot marks a fully qualified name, so "localhost." equals "localhost". The
  // comparisons below are case-sensitive and rely on the caller having lowercased the name.
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  constexpr std::string_view kSubdomain = ".localhost";
  return name == kLocalhost || (name.size() > kSubdomain.size() && name.ends_with(kSubdomain));
}

// Compared in place: this runs for every field of every request while no token is set.
bool names(const message::Header& header, std::string_view lower_name) {
  // Only the header's side is folded, so `lower_name` must already be lowercase. The four-iterator
  // form also compares lengths, so a mere prefix does not match.
  return std::equal(header.name.begin(), header.name.end(), lower_name.begin(), lower_name.end(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

// The first value of a field named `lower_name` that `refused` finds.
template <class Refused>
std::optional<std::string_view> first_refused(const message::Headers& headers,
                                              std::string_view lower_name, Refused refused) {
  // Goes past accepted values to later fields of the same name, so a good first Host does not hide
  // a bad second one. An absent field gives no refusal. The returned view points into the headers
  // and must not outlive them.
  for (const message::Header& header : headers) {
    if (names(header, lower_name) && refused(header.value)) return header.value;
  }
  return std::nullopt;
}

}  // namespace

GateSettings read_gate_settings() {
  GateSettings settings;
  settings.internal_token = envcfg::internal_token();
  // The listen host matters only to browser_refusal, which returns at once when a token is set, so
  // it is looked up only without one.
  if (!settings.internal_token) {
    settings.listen_host = envcfg::lookup(envcfg::var::kHost.name).value_or(std::string_view());
  }
  settings.api_key_required = envcfg::api_key_required();
  if (settings.api_key_required) settings.api_keys = envcfg::api_keys();
  return settings;
}

bool is_loopback_address(std::string_view address) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool refused_by_protected_mode(const GateSettings& settings,
                               const std::optional<std::string>& peer_address) {
  return !settings.internal_token && peer_address && !is_loopback_address(*peer_address);
}

// Splits "host[:port]" and gives the host lowercased without its port, or nothing when a part is
// malformed. "LOCALHOST:8080" gives "localhost", and "[::1]:80" gives "[::1]" with the brackets
// kept, by which is_local_host recognises IPv6.
std::optional<std::string> authority_host(std::string_view authority) {
  std::string_view host = authority;
  // Kept apart from an empty port: "localhost" has none and passes, while "localhost:" has an
  // empty one, which is_port refuses.
  std::optional<std::string_view> port;
  // Brackets are handled first because an IPv6 address contains colons, which the split at the
  // first colon would cut apart.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    // The host is at least "[]" here, so the subtraction cannot wrap.
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), is_bracketed_byte)) {
      return std::nullopt;
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_name_byte)) return std::nullopt;
  }
  if (port && !is_port(*port)) return std::nullopt;
  return lowered(host);
}

std::optional<std::string> origin_host(std::string_view origin) {
  constexpr std::string_view kSeparator = "://";
  const std::size_t separator = origin.find(kSeparator);
  if (separator == std::string_view::npos || !is_scheme(origin.substr(0, separator))) {
    return std::nullopt;
  }
  return authority_host(origin.substr(separator + kSeparator.size()));
}

bool is_local_host(std::string_view host, std::string_view listen_host) {
  const std::string text(host);
  if (text.starts_with('[')) {
    return text.ends_with(']') && is_ipv6(text.substr(1, text.size() - 2));
  }
  if (is_ipv4(text) || is_localhost_name(text)) return true;
  return !listen_host.empty() && text == lowered(listen_host);
}

std::optional<BrowserRefusal> browser_refusal(const GateSettings& settings,
                                              const message::Headers& headers) {
  if (settings.internal_token) return std::nullopt;
  const std::string_view listen = settings.listen_host;
  // A value that cannot be parsed counts as foreign, just like a host that is not local.
  const auto foreign_authority = [listen](const std::optional<std::string>& host) {
    return !host || !is_local_host(*host, listen);
  };
  // The checks run in the order Host, Origin, Sec-Fetch-Site, and the first to fail names the
  // refusal, so a request with a foreign Host and a foreign Origin is reported as kForeignHost.
  if (const auto host = first_refused(headers, "host", [&](std::string_view value) {
        return foreign_authority(authority_host(value));
      })) {
    return BrowserRefusal{BrowserRefusalKind::kForeignHost, "Host", *host};
  }
  if (const auto origin = first_refused(headers, "origin", [&](std::string_view value) {
        return foreign_authority(origin_host(value));
      })) {
    return BrowserRefusal{BrowserRefusalKind::kForeignOrigin, "Origin", *origin};
  }
  if (const auto site = first_refused(headers, "sec-fetch-site", [](std::string_view value) {
        const std::string lower = lowered(value);
        // Other values, such as "same-origin" and "none", pass.
        return lower == "cross-site" || lower == "same-site";
      })) {
    return BrowserRefusal{BrowserRefusalKind::kCrossSiteFetch, "Sec-Fetch-Site", *site};
  }
  return std::nullopt;
}

std::string_view refusal_reason(BrowserRefusalKind kind) {
  switch (kind) {
    case BrowserRefusalKind::kForeignHost:
      return "foreign_host";
    case BrowserRefusalKind::kForeignOrigin:
      return "foreign_origin";
    case BrowserRefusalKind::kCrossSiteFetch:
      return "cross_site_fetch";
  }
  // Reached only by a kind that matches no case above; it keeps the function returning a value on
  // every path.
  return "foreign_host";
}

// Admits one call per kInterval for each kind. A call admitted at time t moves the slot to t +
// kInterval, and the next call at or after that moment is admitted. The interval counts from the
// admitted call, so quiet time does not build up extra lines.
bool RefusalLogThrottle::admit(BrowserRefusalKind kind, std::chrono::steady_clock::time_point now) {
  std::atomic<std::int64_t>& next = next_ns_[static_cast<std::size_t>(kind)];
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t due = next.load(std::memory_order_relaxed);
  // Of threads racing for one interval's line, the one whose exchange lands writes it.
  while (at >= due) {
    const std::int64_t after =
        at + std::chrono::duration_cast<std::chrono::nanoseconds>(kInterval).count();
    // A failed exchange reloads `due`. If another thread took the interval, `due` normally lies
    // past `at` and the loop ends; after a spurious failure it is unchanged and the exchange is
    // tried again. Relaxed order suffices because the slot guards no other data.
    if (next.compare_exchange_weak(due, after, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool token_gate_passed(const GateSettings& settings, const message::Headers& headers,
                       const std::optional<std::string>& peer_address) {
  if (!settings.internal_token) return !refused_by_protected_mode(settings, peer_address);
  // An absent header is compared as empty text, so it takes the same path as a wrong token.
  const std::string_view presented =
      message::header_text(headers, kInternalTokenHeader).value_or(std::string_view());
  return message::ct_eq(presented, *settings.internal_token);
}

// Without an internal token each caller counts as owner. With one, either the admin header or the
// bearer secret may carry it, and the bearer is read only when the admin header does not match.
bool is_owner(const GateSettings& settings, const message::Headers& headers) {
  if (!settings.internal_token) return true;
  const std::string_view admin =
      message::header_text(headers, kAdminTokenHeader).value_or(std::string_view());
  if (message::ct_eq(admin, *settings.internal_token)) return true;
  const std::string_view bearer = message::bearer_secret(headers).value_or(std::string_view());
  return message::ct_eq(bearer, *settings.internal_token);
}

bool api_key_gate_passed(const GateSettings& settings, const message::Headers& headers) {
  if (!settings.api_key_required || settings.api_keys.empty()) return true;
  const std::string_view presented =
      message::header_text(headers, kApiKeyHeader).value_or(std::string_view());
  bool listed = false;
  // No early exit: every key is compared, whatever matched before it.
  for (const std::string& key : settings.api_keys) listed |= message::ct_eq(key, presented);
  return listed;
}

}  // namespace velk::http::router
