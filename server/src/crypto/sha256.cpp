#include "crypto/sha256.hpp"

#include <array>
#include <cstdlib>

#include <openssl/evp.h>

namespace velk::crypto {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate a context or lacks SHA-256; a hash
  // that silently came out wrong would corrupt stored entry hashes, so stop instead.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * length, '\0');
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex_fmt(std::string_view bytes) { return sha256_hex(bytes); }

}  // namespace velk::crypto
