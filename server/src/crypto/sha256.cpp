#include "crypto/sha256.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include <openssl/evp.h>

namespace velk::crypto {
namespace {

// The EVP calls fail only when the library cannot allocate a context or lacks SHA-256; a hash
// that silently came out wrong would corrupt stored entry hashes, so every failure stops instead.

// Fetched once for the process: EVP_sha256() makes each init look the algorithm up again in the
// provider store, under its lock, which costs more than hashing a message of a few hundred bytes.
// Never freed, so that a hash taken while the process exits still finds it.
const EVP_MD* sha256_method() {
  static const EVP_MD* const method = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return method;
}

// One context kept per thread for the next hash to take, so that a load hashing every message
// allocates none; a hash that finds it taken (another one still open) makes its own.
struct SpareContext {
  EVP_MD_CTX* context = nullptr;
  SpareContext() = default;
  SpareContext(const SpareContext&) = delete;
  SpareContext& operator=(const SpareContext&) = delete;
  ~SpareContext() { EVP_MD_CTX_free(context); }
};
thread_local SpareContext spare;

// A context initialised for SHA-256.
EVP_MD_CTX* take_context() {
  EVP_MD_CTX* context = std::exchange(spare.context, nullptr);
  if (context == nullptr) context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex2(context, sha256_method(), nullptr) != 1) {
    std::abort();
  }
  return context;
}

void give_back(EVP_MD_CTX* context) {
  if (spare.context == nullptr) {
    spare.context = context;
  } else {
    EVP_MD_CTX_free(context);
  }
}

std::array<std::uint8_t, 32> final_digest(EVP_MD_CTX* context) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != digest.size()) {
    std::abort();
  }
  return digest;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  EVP_MD_CTX* context = take_context();
  if (EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1) std::abort();
  const std::array<std::uint8_t, 32> digest = final_digest(context);
  give_back(context);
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

Sha256::Sha256() : context_(take_context()) {}

Sha256::~Sha256() { give_back(context_); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::hex_digest() { return digest_hex(final_digest(context_)); }

void warm_up() { static_cast<void>(sha256({})); }

std::string sha256_hex_fmt(std::string_view bytes) { return sha256_hex(bytes); }

}  // namespace velk::crypto
