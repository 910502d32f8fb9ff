#include "main/lazy_roots.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace dorn_ctl {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Name = std::unique_ptr<X509_NAME, NameFree>;

Name common_name(const std::string& cn, int string_type = MBSTRING_UTF8) {
  Name name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", string_type,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return name;
}

// A certificate valid for an hour either side of now, signed by `signer`.
Cert issue(const X509_NAME* subject, const X509_NAME* issuer, EVP_PKEY* key, EVP_PKEY* signer,
           bool ca) {
  static long serial = 1;
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  X509_set_subject_name(x.get(), subject);
  X509_set_issuer_name(x.get(), issuer);
  if (ca) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                     std::pair{NID_key_usage, "critical,keyCertSign"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  X509_sign(x.get(), signer, EVP_sha256());
  return x;
}

std::string pem_of(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Whether `leaf`, presented with `chain`, verifies against what `roots` adds to an empty store.
bool verifies(LazyRoots& roots, X509* leaf, const std::vector<X509*>& chain) {
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  STACK_OF(X509)* presented = sk_X509_new_null();
  sk_X509_push(presented, leaf);
  for (X509* x : chain) {
    sk_X509_push(untrusted, x);
    sk_X509_push(presented, x);
  }
  roots.add_issuers(store, presented);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(presented);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return ok;
}

class LazyRootsTest : public ::testing::Test {
 protected:
  Key root_key_{EVP_EC_gen("P-256")};
  Key other_key_{EVP_EC_gen("P-256")};
  Key mid_key_{EVP_EC_gen("P-256")};
  Key leaf_key_{EVP_EC_gen("P-256")};
  Name root_name_ = common_name("Test Root");
  Name other_name_ = common_name("Other Root");
  Name mid_name_ = common_name("Test Intermediate");
  Name leaf_name_ = common_name("127.0.0.1");
  Cert root_ = issue(root_name_.get(), root_name_.get(), root_key_.get(), root_key_.get(), true);
  Cert other_ =
      issue(other_name_.get(), other_name_.get(), other_key_.get(), other_key_.get(), true);
  Cert mid_ = issue(mid_name_.get(), root_name_.get(), mid_key_.get(), root_key_.get(), true);
  Cert leaf_ = issue(leaf_name_.get(), mid_name_.get(), leaf_key_.get(), mid_key_.get(), false);
};

TEST_F(LazyRootsTest, ParsesOnlyTheRootsAPresentedChainNamesAndVerifiesAgainstThemAlone) {
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string key_block = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  LazyRoots roots(pem_of(other_.get()) + garbage + key_block + pem_of(root_.get()));
  EXPECT_EQ(roots.size(), 2u) << "blocks that are no certificate are left out";
  EXPECT_EQ(roots.parsed(), 0u);

  EXPECT_FALSE(verifies(roots, leaf_.get(), {})) << "the intermediate is not trusted";
  EXPECT_EQ(roots.parsed(), 0u);
  EXPECT_TRUE(verifies(roots, leaf_.get(), {mid_.get()}));
  EXPECT_EQ(roots.parsed(), 1u) << "only the root that issued the intermediate";

  LazyRoots others(pem_of(other_.get()));
  EXPECT_FALSE(verifies(others, leaf_.get(), {mid_.get()}));
}

TEST_F(LazyRootsTest, FollowsRootsIssuedByOtherRootsAndNamesEqualOnlyOnceCanonicalised) {
  LazyRoots chained(pem_of(mid_.get()) + pem_of(root_.get()));
  EXPECT_TRUE(verifies(chained, leaf_.get(), {}));
  EXPECT_EQ(chained.parsed(), 2u);

  // The same name in another string type and case: byte-different, equal to OpenSSL.
  const Name printable = common_name("test root", MBSTRING_ASC);
  const Cert leaf =
      issue(leaf_name_.get(), printable.get(), leaf_key_.get(), root_key_.get(), false);
  LazyRoots roots(pem_of(other_.get()) + pem_of(root_.get()));
  EXPECT_TRUE(verifies(roots, leaf.get(), {}));
  EXPECT_EQ(roots.parsed(), 1u);
}

}  // namespace
}  // namespace dorn_ctl
