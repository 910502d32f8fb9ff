#include "crypto/sha256.hpp"

#include <array>
#include <cstdlib>

#include <openssl/evp.h>

namespace velk::crypto {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate a context or lacks SHA-256; a hash
  // that silently came out wrong would corrupt stored entry hashes, so stop instead.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  return digest;
}

std::string digest_hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * digest.size(), '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return digest_hex(sha256(bytes)); }

std::string sha256_hex_fmt(std::string_view bytes) { return sha256_hex(bytes); }

}  // namespace velk::crypto
