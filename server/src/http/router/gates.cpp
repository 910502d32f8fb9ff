#include "http/router/router.hpp"

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "envcfg/envcfg.hpp"

// The router's gate decisions, a unit of their own so that they can be linked without the routes.
namespace velk::http::router {

GateSettings read_gate_settings() {
  GateSettings settings;
  settings.internal_token = envcfg::internal_token();
  settings.api_key_required = envcfg::api_key_required();
  if (settings.api_key_required) settings.api_keys = envcfg::api_keys();
  return settings;
}

bool is_loopback_address(std::string_view address) {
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

bool token_gate_passed(const GateSettings& settings, const handlers::Headers& headers,
                       const std::optional<std::string>& peer_address) {
  if (!settings.internal_token) return !refused_by_protected_mode(settings, peer_address);
  const std::string_view presented =
      handlers::header_text(headers, kInternalTokenHeader).value_or(std::string_view());
  return handlers::ct_eq(presented, *settings.internal_token);
}

bool is_owner(const GateSettings& settings, const handlers::Headers& headers) {
  if (!settings.internal_token) return true;
  const std::string_view admin =
      handlers::header_text(headers, kAdminTokenHeader).value_or(std::string_view());
  if (handlers::ct_eq(admin, *settings.internal_token)) return true;
  const std::string_view bearer = handlers::bearer_secret(headers).value_or(std::string_view());
  return handlers::ct_eq(bearer, *settings.internal_token);
}

bool api_key_gate_passed(const GateSettings& settings, const handlers::Headers& headers) {
  if (!settings.api_key_required || settings.api_keys.empty()) return true;
  const std::string_view presented =
      handlers::header_text(headers, kApiKeyHeader).value_or(std::string_view());
  bool listed = false;
  // No early exit: every key is compared, whatever matched before it.
  for (const std::string& key : settings.api_keys) listed |= handlers::ct_eq(key, presented);
  return listed;
}

}  // namespace velk::http::router
