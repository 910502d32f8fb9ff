#include "main/lazy_roots.hpp"

#include <optional>
#include <span>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace dorn_ctl {

struct LazyRoots::Root {
  std::string der;
  std::string_view subject_der;  // within der
  X509_NAME* subject = nullptr;  // owned; parsed on first use
  X509* cert = nullptr;          // owned; parsed on first use
  bool unusable = false;         // the DER did not parse as a certificate

  ~Root() {
    X509_NAME_free(subject);
    X509_free(cert);
  }

  const X509_NAME* subject_name() {
    if (subject == nullptr) {
      const auto* p = reinterpret_cast<const unsigned char*>(subject_der.data());
      subject = d2i_X509_NAME(nullptr, &p, static_cast<long>(subject_der.size()));
    }
    return subject;
  }

  X509* certificate() {
    if (cert == nullptr && !unusable) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      unusable = cert == nullptr;
    }
    return cert;
  }
};

namespace {

struct Tlv {
  unsigned char tag;
  std::size_t size;  // header and contents
  std::span<const unsigned char> contents;
};

// One DER element at the head of `in`; definite lengths only, as DER requires.
std::optional<Tlv> read_tlv(std::span<const unsigned char> in) {
  if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = in[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t n = length & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | in[2 + i];
    header += n;
  }
  if (length > in.size() - header) return std::nullopt;
  return Tlv{in[0], header + length, in.subspan(header, length)};
}

// The DER of a certificate's subject Name, found without parsing the rest: Certificate =
// SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serial, signature, issuer,
// validity, subject, ... }, ... }. Empty when the DER is not of that shape.
std::string_view subject_der_of(std::string_view der) {
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(der.data()),
                                             der.size());
  std::optional<Tlv> cert = read_tlv(bytes);
  if (!cert || cert->tag != 0x30) return {};
  std::optional<Tlv> tbs = read_tlv(cert->contents);
  if (!tbs || tbs->tag != 0x30) return {};
  std::span<const unsigned char> rest = tbs->contents;
  std::optional<Tlv> field = read_tlv(rest);
  if (field && field->tag == 0xa0) {
    rest = rest.subspan(field->size);
    field = read_tlv(rest);
  }
  for (int skip = 0; skip < 4 && field; ++skip) {  // serial, signature, issuer, validity
    rest = rest.subspan(field->size);
    field = read_tlv(rest);
  }
  if (!field || field->tag != 0x30) return {};
  return {reinterpret_cast<const char*>(rest.data()), field->size};
}

// The DER a name was read from or is written as; OpenSSL keeps it with the name.
std::string_view encoding_of(const X509_NAME* name) {
  const char* der = nullptr;
  std::size_t size = 0;
  if (X509_NAME_get0_der(name, reinterpret_cast<const unsigned char**>(&der), &size) != 1) return {};
  return {der, size};
}

int verify_with_roots(X509_STORE_CTX* ctx, void* arg) {
  auto* roots = static_cast<LazyRoots*>(arg);
  STACK_OF(X509)* presented = sk_X509_new_null();
  if (presented == nullptr) return 0;
  if (X509* leaf = X509_STORE_CTX_get0_cert(ctx)) sk_X509_push(presented, leaf);
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) sk_X509_push(presented, sk_X509_value(chain, i));
  }
  roots->add_issuers(X509_STORE_CTX_get0_store(ctx), presented);
  sk_X509_free(presented);
  return X509_verify_cert(ctx);
}

}  // namespace

LazyRoots::LazyRoots(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
    if (std::string_view(name) == PEM_STRING_X509) {
      auto root = std::make_unique<Root>();
      root->der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      root->subject_der = subject_der_of(root->der);
      if (!root->subject_der.empty()) roots_.push_back(std::move(root));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // The end of the text leaves a "no start line" error behind; it must not be taken for a
  // failure of the connection that follows.
  ERR_clear_error();
}

LazyRoots::~LazyRoots() = default;

std::size_t LazyRoots::parsed() const {
  std::size_t n = 0;
  for (const auto& root : roots_) n += root->cert != nullptr ? 1 : 0;
  return n;
}

void LazyRoots::attach(SSL_CTX* ctx) { SSL_CTX_set_cert_verify_callback(ctx, verify_with_roots, this); }

void LazyRoots::add_issuers(X509_STORE* store, const STACK_OF(X509) * presented) {
  std::vector<const X509_NAME*> wanted;
  for (int i = 0; i < sk_X509_num(presented); ++i) {
    wanted.push_back(X509_get_issuer_name(sk_X509_value(presented, i)));
  }
  std::vector<bool> added(roots_.size(), false);
  auto add = [&](std::size_t i) {
    added[i] = true;
    X509* cert = roots_[i]->certificate();
    if (cert == nullptr) return;
    // A store already holding the certificate accepts it again; no other failure can make a
    // chain verify that should not, so the result is not needed.
    (void)X509_STORE_add_cert(store, cert);
    wanted.push_back(X509_get_issuer_name(cert));
  };
  while (!wanted.empty()) {
    const X509_NAME* issuer = wanted.back();
    wanted.pop_back();
    // An issuer name is nearly always a byte copy of its issuer's subject, which spares
    // decoding every root's name; names that only compare equal once canonicalised are the
    // fallback.
    const std::string_view issuer_der = encoding_of(issuer);
    bool found = false;
    for (std::size_t i = 0; i < roots_.size(); ++i) {
      if (added[i] || issuer_der.empty() || roots_[i]->subject_der != issuer_der) continue;
      found = true;
      add(i);
    }
    if (found) continue;
    for (std::size_t i = 0; i < roots_.size(); ++i) {
      const X509_NAME* subject = added[i] ? nullptr : roots_[i]->subject_name();
      if (subject != nullptr && X509_NAME_cmp(issuer, subject) == 0) add(i);
    }
  }
  ERR_clear_error();
}

}  // namespace dorn_ctl
