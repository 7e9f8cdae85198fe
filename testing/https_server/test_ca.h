// A throw-away certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost, made in memory with OpenSSL.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace qv::testing {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct TestCertificates {
  std::unique_ptr<X509, X509Deleter> ca_cert;
  std::unique_ptr<EVP_PKEY, PKeyDeleter> ca_key;
  std::unique_ptr<X509, X509Deleter> server_cert;
  std::unique_ptr<EVP_PKEY, PKeyDeleter> server_key;
  // The CA certificate in PEM form, for a client's trust store.
  std::string ca_pem;
};

// Throws std::runtime_error when OpenSSL refuses a step.
TestCertificates MakeTestCertificates();

}  // namespace qv::testing
