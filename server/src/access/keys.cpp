/*
 * Creates, lists and changes the agent keys of one core and turns the results into JSON. A cache
 * handle and core id go through load_agent_store to the store's handle; the readers take a
 * snapshot pointer under the read slot, the changing coroutines hold the write slot until they
 * return. A change refuses an unreadable store, edits its own copy of the snapshot, awaits
 * persist_agent_store and only then puts the copy in the slot, so an early return needs no
 * rollback. A plain secret leaves only in the answer to a creation or rotation; the binding gets
 * its hash.
 */
#include "access/keys.hpp"

#include <array>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "access/verify.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "crypto/sha256.hpp"

namespace velk::access {
namespace {

constexpr auto logger = &velk::log::logger<"velk_core::access">;

constexpr std::string_view kKeyNotFound = "KEY_NOT_FOUND";
constexpr std::string_view kUnknownAction = "UNKNOWN_ACTION";

// The unexpected value converts to a failed KeyOpResult of whatever type the calling coroutine
// returns, so one helper serves all three changing operations.
tl::unexpected<KeyOpError> op_fail(KeyOpFailure kind, std::string text) {
  return tl::unexpected<KeyOpError>(KeyOpError{kind, std::move(text)});
}

// The text is only the generator's failure, never key material.
tl::unexpected<KeyOpError> random_failed(const std::string& core_id, Error error) {
  // Logged before the text is moved into the result on the next line.
  logger()->error("[agent-store] no key material for core {}: {}", core_id, error.text);
  return op_fail(KeyOpFailure::kRandomFailed, std::move(error.text));
}

json::Value text_list(const std::vector<std::string>& list) {
  // Starts as an array so that an empty list becomes [] and not null, which key_view uses for "no
  // list set".
  json::Value array = json::Value::array();
  for (const std::string& text : list) array.push_back(text);
  return array;
}

// Shared by creation and rotation so that both store the same form. The hash covers the encoded
// text the owner receives, not the raw bytes behind it.
std::string hash_secret(const std::string& secret) { return crypto::sha256_hex_fmt(secret); }

}  // namespace

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds 4n/3 up, the exact unpadded length: 32 bytes give 130 / 3 = 43, one byte gives 6 / 3 =
  // 2.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes from the top. "foo" is
    // 0x666f6f, which gives 25, 38, 61, 47 and so "Zm9v".
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // Zero, one or two bytes remain here; with zero, neither branch adds anything.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits need two characters, the second filled up with four zero bits: "f" gives 25 and
    // 32, "Zg".
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    // Sixteen bits need three characters, the last filled up with two zero bits: "fo" gives 25, 38
    // and 60, "Zm8".
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

Result<std::string> new_key_secret() {
  std::array<std::uint8_t, 32> bytes{};
  // Returns before encoding, so a buffer the generator did not fill never becomes a secret.
  if (Status drawn = os_random_bytes(bytes); !drawn) return fail(std::move(drawn.error()));
  std::string secret = encode_base64url(bytes);
  // The raw bytes are the secret too; do not leave them on the stack.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return secret;
}

Result<std::string> new_key_id() {
  Result<std::string> hex = random_hex_id();
  if (!hex) return fail(std::move(hex.error()));
  return std::string(kKeyIdPrefix) + *hex;
}

json::Value key_view(const AgentBinding& binding) {
  json::Value view = json::Value::object();
  view["agentId"] = binding.agent_id;
  // Null and [] mean different things to the reader: null is no restriction, [] is a list that
  // names no session.
  view["allowedSessions"] =
      binding.allowed_sessions ? text_list(*binding.allowed_sessions) : json::Value(nullptr);
  view["createdAt"] = binding.created_at;
  view["expiresAt"] = binding.expires_at ? json::Value(*binding.expires_at) : json::Value(nullptr);
  view["keyId"] = binding.key_id;
  view["name"] = binding.name;
  view["permissions"] = text_list(binding.permissions);
  view["status"] = binding.status;
  return view;
}

json::Value to_value(const EnforcementStatus& status) {
  json::Value view = json::Value::object();
  view["activeBindings"] = status.active_bindings;
  view["enforcementActive"] = status.enforcement_active;
  return view;
}

json::Value created_key_answer(const CreatedKey& created) {
  // Starts from key_view so that a new key is shown with the same members as in the listing.
  json::Value answer = key_view(created.binding);
  answer["secret"] = created.secret;
  return answer;
}

json::Value to_value(const KeyUpdateAnswer& answer) {
  json::Value view = json::Value::object();
  view["action"] = answer.action;
  view["keyId"] = answer.key_id;
  // Left out entirely, not null, when the action was no rotation.
  if (answer.secret) view["secret"] = *answer.secret;
  return view;
}

json::Value to_value(const AgentActionAnswer& answer) {
  json::Value view = json::Value::object();
  view["action"] = answer.action;
  view["affected"] = answer.affected;
  view["agentId"] = answer.agent_id;
  return view;
}

boost::asio::awaitable<std::vector<AgentBinding>> list_keys(AgentStoresHandle cache,
                                                            std::string core_id) {
  AgentStoreHandle handle = co_await load_agent_store(std::move(cache), std::move(core_id));
  std::shared_ptr<const CoreAgentStore> snapshot;
  {
    // Only the pointer is copied under the read slot; the bindings are copied after its release. A
    // writer replaces the snapshot instead of editing it, so this one stays unchanged meanwhile.
    auto slot = co_await handle->read();
    snapshot = slot->snapshot;
  }
  co_return snapshot->bindings;
}

boost::asio::awaitable<EnforcementStatus> enforcement_status(AgentStoresHandle cache,
                                                             std::string core_id) {
  AgentStoreHandle handle = co_await load_agent_store(std::move(cache), std::move(core_id));
  std::shared_ptr<const CoreAgentStore> snapshot;
  bool unreadable = false;
  {
    auto slot = co_await handle->read();
    snapshot = slot->snapshot;
    // Taken in the same locked scope as the snapshot so that both describe the same state of the
    // store.
    unreadable = slot->unreadable.has_value();
  }
  co_return EnforcementStatus{count_active_keys(snapshot->bindings), snapshot->enforcement_active,
                              unreadable};
}

// g++ 12 at -O1 pairs Asio's recycling frame deallocator with the global operator new for this
// frame (a false positive; -O2 does not see it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<KeyOpResult<CreatedKey>> create_key(AgentStoresHandle cache,
                                                           std::string core_id, NewKey key) {
  // Must be read before cache is moved from on the next line. core_id is passed as a copy there
  // because the save still needs it.
  const stdfs::path base_dir = cache->base_dir;
  AgentStoreHandle handle = co_await load_agent_store(std::move(cache), core_id);
  // Held across the awaited save. Two changes to one core therefore cannot start from the same
  // snapshot and overwrite each other's result.
  auto slot = co_await handle->write();
  // The text is copied, not moved, so the slot keeps it for the next caller.
  if (slot->unreadable) co_return op_fail(KeyOpFailure::kStoreUnreadable, *slot->unreadable);

  // Both random draws come before the store is copied, so a generator failure has nothing to undo.
  Result<std::string> secret = new_key_secret();
  if (!secret) co_return random_failed(core_id, std::move(secret.error()));
  Result<std::string> key_id = new_key_id();
  if (!key_id) co_return random_failed(core_id, std::move(key_id.error()));

  AgentBinding binding;
  binding.key_id = std::move(*key_id);
  binding.agent_id = std::move(key.agent_id);
  binding.key_hash = hash_secret(*secret);
  binding.name = std::move(key.name);
  binding.permissions = std::move(key.permissions);
  binding.allowed_sessions = std::move(key.allowed_sessions);
  binding.status = kStatusActive;
  binding.created_at = timeutil::now_rfc3339();
  binding.expires_at = std::move(key.expires_at);

  CoreAgentStore copy = *slot->snapshot;
  // Copied rather than moved, because the binding is also part of the answer.
  copy.bindings.push_back(binding);
  Status saved = co_await persist_agent_store(base_dir, core_id, copy);
  if (!saved) co_return op_fail(KeyOpFailure::kSaveFailed, std::move(saved.error().text));
  // Readers still holding the old snapshot keep it alive through their own pointer.
  slot->snapshot = std::make_shared<const CoreAgentStore>(std::move(copy));
  co_return CreatedKey{std::move(binding), std::move(*secret)};
}
#pragma GCC diagnostic pop

boost::asio::awaitable<KeyOpResult<KeyUpdateAnswer>> update_key(AgentStoresHandle cache,
                                                                std::string core_id,
                                                                std::string key_id,
                                                                std::optional<std::string> action,
                                                                KeyFieldUpdate update) {
  const stdfs::path base_dir = cache->base_dir;
  AgentStoreHandle handle = co_await load_agent_store(std::move(cache), core_id);
  auto slot = co_await handle->write();
  if (slot->unreadable) co_return op_fail(KeyOpFailure::kStoreUnreadable, *slot->unreadable);

  CoreAgentStore copy = *slot->snapshot;
  // Points into copy.bindings, so nothing may be added to or erased from that vector while it is
  // in use.
  AgentBinding* binding = nullptr;
  for (AgentBinding& candidate : copy.bindings) {
    if (candidate.key_id == key_id) {
      binding = &candidate;
      break;
    }
  }
  // Checked before the action is looked at: an unknown id with an unknown action is reported as
  // KEY_NOT_FOUND.
  if (binding == nullptr) co_return op_fail(KeyOpFailure::kKeyNotFound, std::string(kKeyNotFound));

  KeyUpdateAnswer answer{action.value_or("update"), key_id, std::nullopt};
  bool apply_fields = true;
  if (action) {
    if (*action == "pause") {
      binding->status = kStatusPaused;
    } else if (*action == "unpause") {
      // The former status is not checked, so a revoked key becomes active too, but this branch
      // leaves the expires_at set by the revocation.
      binding->status = kStatusActive;
    } else if (*action == "revoke") {
      binding->status = kStatusRevoked;
      binding->expires_at = timeutil::now_rfc3339();
    } else if (*action == "rotate") {
      Result<std::string> secret = new_key_secret();
      if (!secret) co_return random_failed(core_id, std::move(secret.error()));
      // Overwrites the old hash, so the former secret stops matching once the copy is published.
      binding->key_hash = hash_secret(*secret);
      binding->created_at = timeutil::now_rfc3339();
      binding->status = kStatusActive;
      answer.secret = std::move(*secret);
      apply_fields = false;
    } else {
      // Leaves without saving; only the local copy is dropped.
      co_return op_fail(KeyOpFailure::kUnknownAction, std::string(kUnknownAction));
    }
  }
  if (apply_fields) {
    // Runs after the action and so wins over it: "pause" with enabled = true ends as active.
    if (update.enabled) binding->status = *update.enabled ? kStatusActive : kStatusPaused;
    // The outer optional tells whether the field was given, the inner one is the new value, so an
    // empty inner value clears the expiry.
    if (update.expires_at) binding->expires_at = std::move(*update.expires_at);
    if (update.permissions) binding->permissions = std::move(*update.permissions);
    if (update.allowed_sessions) binding->allowed_sessions = std::move(*update.allowed_sessions);
  }

  Status saved = co_await persist_agent_store(base_dir, core_id, copy);
  if (!saved) co_return op_fail(KeyOpFailure::kSaveFailed, std::move(saved.error().text));
  slot->snapshot = std::make_shared<const CoreAgentStore>(std::move(copy));
  co_return answer;
}

boost::asio::awaitable<KeyOpResult<AgentActionAnswer>> apply_agent_action(AgentStoresHandle cache,
                                                                          std::string core_id,
                                                                          std::string agent_id,
                                                                          std::string action) {
  // The action is resolved before the store is loaded, so an unknown one is refused without
  // touching cache or file.
  std::string_view new_status;
  if (action == "pause") {
    new_status = kStatusPaused;
  } else if (action == "resume") {
    new_status = kStatusActive;
  } else if (action == "remove") {
    new_status = kStatusRevoked;
  } else {
    co_return op_fail(KeyOpFailure::kUnknownAction, std::string(kUnknownAction));
  }

  const stdfs::path base_dir = cache->base_dir;
  AgentStoreHandle handle = co_await load_agent_store(std::move(cache), core_id);
  auto slot = co_await handle->write();
  if (slot->unreadable) co_return op_fail(KeyOpFailure::kStoreUnreadable, *slot->unreadable);

  CoreAgentStore copy = *slot->snapshot;
  std::uint64_t affected = 0;
  // Taken once so that all keys removed by one call carry the same expiry.
  const std::string now = timeutil::now_rfc3339();
  for (AgentBinding& binding : copy.bindings) {
    // Skipping revoked keys keeps "resume" from reviving them and a second "remove" from moving
    // their expiry.
    if (binding.agent_id != agent_id || binding.status == kStatusRevoked) continue;
    binding.status = new_status;
    if (new_status == kStatusRevoked) binding.expires_at = now;
    // Counts the keys matched, including those that already had the new status.
    ++affected;
  }
  Status saved = co_await persist_agent_store(base_dir, core_id, copy);
  if (!saved) co_return op_fail(KeyOpFailure::kSaveFailed, std::move(saved.error().text));
  slot->snapshot = std::make_shared<const CoreAgentStore>(std::move(copy));
  co_return AgentActionAnswer{std::move(action), affected, std::move(agent_id)};
}

}  // namespace velk::access
