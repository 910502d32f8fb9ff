#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/types.h>
#include <openssl/x509.h>

namespace dorn_ctl {

// The roots the update check trusts. The PEM text is split into DER at once, which is cheap; a
// root is parsed as a certificate only when a presented chain names its subject as an issuer.
// Parsing every root of the bundle on each run cost more than the HTTPS exchange itself.
class LazyRoots {
 public:
  explicit LazyRoots(std::string_view pem);
  ~LazyRoots();
  LazyRoots(const LazyRoots&) = delete;
  LazyRoots& operator=(const LazyRoots&) = delete;

  // Roots found in the text, and how many of them have been parsed as certificates so far.
  [[nodiscard]] std::size_t size() const { return roots_.size(); }
  [[nodiscard]] std::size_t parsed() const;

  // Has `ctx` add the roots a peer's chain needs to its store just before verifying it.
  void attach(SSL_CTX* ctx);

  // Adds to `store` each root whose subject is the issuer of a certificate of `presented`, then
  // the roots that issued those, until no new one is found.
  void add_issuers(X509_STORE* store, const STACK_OF(X509) * presented);

 private:
  struct Root;
  std::vector<std::unique_ptr<Root>> roots_;
};

}  // namespace dorn_ctl
