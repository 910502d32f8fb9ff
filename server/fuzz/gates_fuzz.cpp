// The router's gate decisions over fuzzed settings, headers and peers: a request never gets more
// from the gates than the same request with fewer credentials would lose, that is, dropping a
// credential header or moving the peer off the loopback interface never turns a refusal into a
// grant; header names count in any letter case; with a token set, a request without credentials
// is neither let through nor the owner.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"
#include "envcfg/envcfg.hpp"
#include "http/router/router.hpp"

namespace {

using velk::fuzz::check;
namespace message = velk::http::message;
namespace router = velk::http::router;

// The names are lower case because `without` compares them with a lowered header name; an entry
// with a capital would match nothing, and the checks that drop it would compare a request with
// itself.
constexpr std::string_view kCredentials[] = {"x-velk-internal-token", "x-admin-token",
                                             "authorization", "x-api-key"};
// Both spellings of a credential can occur in one request. x-tenant-id is never dropped, so a
// request can keep a header after losing its credentials.
constexpr std::string_view kNames[] = {"x-velk-internal-token",
                                       "X-Velk-Internal-Token",
                                       "x-admin-token",
                                       "X-ADMIN-TOKEN",
                                       "authorization",
                                       "Authorization",
                                       "x-api-key",
                                       "X-Api-Key",
                                       "x-tenant-id"};
constexpr const char* kPeers[] = {"127.0.0.1",        "127.200.1.9", "::1",
                                  "::ffff:127.0.0.1", "10.0.0.1",    "::ffff:10.0.0.1",
                                  "2001:db8::1",      "localhost",   ""};

struct Decisions {
  bool token = false;
  bool owner = false;
  bool api_key = false;

  // Being defaulted, this compares a newly added member too, while `check_no_more` needs a line of
  // its own for it.
  friend bool operator==(const Decisions&, const Decisions&) = default;
};

Decisions decide(const router::GateSettings& settings, const message::Headers& headers,
                 const std::optional<std::string>& peer) {
  Decisions d;
  d.token = router::token_gate_passed(settings, headers, peer);
  // An owner counts only behind a passed token gate. `is_owner` takes no peer, so moving the peer
  // can change this answer only through `d.token`.
  d.owner = d.token && router::is_owner(settings, headers);
  d.api_key = router::api_key_gate_passed(settings, headers);
  return d;
}

// `fewer` grants nothing that `more` refuses.
void check_no_more(const Decisions& fewer, const Decisions& more, std::string_view what) {
  // Each check is an implication and fails only when the poorer request is granted and the richer
  // refused: fewer true with more false fails, fewer false with more true is fine.
  check(!fewer.token || more.token, "fewer credentials never pass the token gate more", what);
  check(!fewer.owner || more.owner, "fewer credentials never make the owner more", what);
  check(!fewer.api_key || more.api_key, "fewer credentials never pass the key gate more", what);
}

// Only ASCII capitals move, 'A' (65) to 'a' (97), whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Removes repeats of the name as well and keeps the order of the rest. `name` must already be
// lower case.
message::Headers without(const message::Headers& headers, std::string_view name) {
  message::Headers out;
  for (const auto& header : headers) {
    if (lowered(header.name) != name) out.push_back(header);
  }
  return out;
}

// Offers values taken from the settings, since random bytes would rarely equal a token or key and
// the granting side of the gates would hardly be reached. The settings must therefore be filled in
// before the headers are drawn.
std::string header_value(FuzzedDataProvider& input, const router::GateSettings& settings) {
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      if (settings.internal_token) return *settings.internal_token;
      break;
    case 1:
      if (settings.internal_token) return "Bearer " + *settings.internal_token;
      break;
    case 2:
      // With an empty list, size() - 1 would wrap round to the largest size_t and the index would
      // be out of range.
      if (!settings.api_keys.empty()) {
        return settings
            .api_keys[input.ConsumeIntegralInRange<std::size_t>(0, settings.api_keys.size() - 1)];
      }
      break;
    default:
      break;
  }
  // Also reached when the chosen kind has no setting behind it, for example case 0 with no token
  // set.
  return input.ConsumeRandomLengthString(80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  router::GateSettings settings;
  // As the environment gives them: a token is never empty, the key list has no empty key.
  if (input.ConsumeBool()) {
    std::string token = input.ConsumeRandomLengthString(70);
    if (!token.empty()) settings.internal_token = std::move(token);
  }
  settings.api_key_required = input.ConsumeBool();
  if (settings.api_key_required) {
    settings.api_keys = velk::envcfg::split_key_list(input.ConsumeRandomLengthString(200));
  }
  std::optional<std::string> peer;
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      break;
    case 1:
      peer = input.PickValueInArray(kPeers);
      break;
    default:
      peer = input.ConsumeRandomLengthString(48);
      break;
  }
  message::Headers headers;
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < count; ++i) {
    message::Header header;
    header.name = input.PickValueInArray(kNames);
    header.value = header_value(input, settings);
    headers.push_back(std::move(header));
  }

  const Decisions full = decide(settings, headers, peer);
  // Each round starts again from the full headers, so one credential name is missing at a time.
  for (std::string_view credential : kCredentials) {
    check_no_more(decide(settings, without(headers, credential), peer), full, credential);
  }
  // Here the drops add up, leaving a request with no credential header in any spelling.
  message::Headers none = headers;
  for (std::string_view credential : kCredentials) none = without(none, credential);
  check_no_more(decide(settings, none, peer), full, "every credential dropped");
  if (peer && velk::http::router::is_loopback_address(*peer)) {
    check_no_more(decide(settings, headers, std::string("192.0.2.1")), full, "a network peer");
  }
  // An unknown peer is held to the same rule: a network peer must not be granted what a request
  // without a peer address is refused.
  if (!peer) {
    check_no_more(decide(settings, headers, std::string("192.0.2.1")), full, "a network peer");
  }
  if (settings.internal_token) {
    // The peer stays as drawn, so even a loopback address gives no entry once a token is set.
    const Decisions bare = decide(settings, none, peer);
    check(!bare.token && !bare.owner, "with a token set, no credentials, no entry");
  }
  // A required key with an empty list is left out here; this check says nothing about that
  // setting.
  if (settings.api_key_required && !settings.api_keys.empty()) {
    check(!decide(settings, none, peer).api_key, "a required key is never waived");
  }

  message::Headers lowercase = headers;
  for (auto& header : lowercase) header.name = lowered(header.name);
  // Equality works both ways: lowering the names may neither gain nor lose a grant.
  check(decide(settings, lowercase, peer) == full, "header names count in any letter case");
  return 0;
}
