#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace velk::crypto {

// The SHA-256 digest of `bytes`: 32 bytes in digest order. Never fails.
[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// A digest as 64 lowercase hexadecimal characters, high nibble first, in digest order.
[[nodiscard]] std::string digest_hex(const std::array<std::uint8_t, 32>& digest);

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal characters, high nibble first, in
// digest order. The empty input gives the digest of the empty message. Never fails.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// SHA-256 of text handed over in pieces, so that a long text can be hashed as it is produced
// instead of being gathered first: hex_digest() gives sha256_hex of the concatenated pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as sha256_hex writes it. Call once, after the last update.
  [[nodiscard]] std::string hex_digest();

 private:
  evp_md_ctx_st* context_;
};

// Sets up the library's SHA-256 once for the process (its provider, the fetched method and this
// thread's spare context), so that the first hash a request takes does not pay for it. Optional:
// every hash does it itself when it was not done. Never fails.
void warm_up();

// The agent-key store's spelling of the same digest: identical output to sha256_hex for every
// input.
[[nodiscard]] std::string sha256_hex_fmt(std::string_view bytes);

}  // namespace velk::crypto
