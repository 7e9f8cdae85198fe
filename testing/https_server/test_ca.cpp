#include "testing/https_server/test_ca.h"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace qv::testing {
namespace {

void Check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + step + " failed");
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still has to be freed here.
  Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  Check(cert != nullptr, "certificate");
  // The field counts from 0, so 2 means version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour back tolerates a clock that differs slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  Check(X509_set_pubkey(cert, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

}  // namespace

TestCertificates MakeTestCertificates() {
  TestCertificates out;
  out.ca_key.reset(NewKey());
  out.ca_cert.reset(NewCert(out.ca_key.get(), "Quorvane Test CA", 1));
  X509* ca = out.ca_cert.get();
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Has to be in place before the server certificate gets its extensions, as that one's authority
  // key identifier is copied from it.
  AddExtension(ca, ca, NID_subject_key_identifier, "hash");
  Check(X509_sign(ca, out.ca_key.get(), EVP_sha256()) > 0, "CA signature");

  out.server_key.reset(NewKey());
  out.server_cert.reset(NewCert(out.server_key.get(), "127.0.0.1", 2));
  X509* leaf = out.server_cert.get();
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  AddExtension(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(leaf, ca, NID_key_usage, "critical,digitalSignature");
  AddExtension(leaf, ca, NID_ext_key_usage, "serverAuth");
  // Clients that connect by address match it against the IP entry, not the common name.
  AddExtension(leaf, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  AddExtension(leaf, ca, NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(leaf, out.ca_key.get(), EVP_sha256()) > 0, "server signature");

  BIO* bio = BIO_new(BIO_s_mem());
  Check(bio != nullptr && PEM_write_bio_X509(bio, ca) == 1, "PEM");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the copy is made before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  out.ca_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace qv::testing
