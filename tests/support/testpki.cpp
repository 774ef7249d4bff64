#include "testpki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kryvane::testsupport {

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test PKI: ") + what);
  }
}

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "key generation");
  return k;
}

std::string pemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string pemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(const std::string& cn, long serial, long notBefore, long notAfter, EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return x;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
  mutable long serial = 2;
};

TestCA::TestCA(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  impl_->cert = newCert(commonName, 1, -7200, 10L * 365 * 86400, impl_->key);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  addExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "CA signature");
  impl_->pem = pemOf(impl_->cert);
}

TestCA::~TestCA() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
}

const std::string& TestCA::certPEM() const { return impl_->pem; }

IssuedCert TestCA::issue(const CertSpec& spec) const {
  EVP_PKEY* key = newKey();
  X509* x = newCert(spec.commonName, impl_->serial++, spec.notBeforeSeconds, spec.notAfterSeconds, key);
  X509_set_issuer_name(x, X509_get_subject_name(impl_->cert));
  std::string san;
  for (const auto& d : spec.dnsNames) {
    san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  }
  for (const auto& ip : spec.ipAddresses) {
    san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  }
  if (!san.empty()) {
    addExt(x, impl_->cert, NID_subject_alt_name, san);
  }
  addExt(x, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(x, impl_->cert, NID_ext_key_usage, "serverAuth");
  addExt(x, impl_->cert, NID_authority_key_identifier, "keyid");
  check(X509_sign(x, impl_->key, EVP_sha256()) > 0, "certificate signature");
  IssuedCert out{pemOf(x), pemOf(key)};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

CertSpec localhostSpec() {
  CertSpec s;
  s.commonName = "localhost";
  s.dnsNames = {"localhost"};
  s.ipAddresses = {"127.0.0.1"};
  return s;
}

}  // namespace kryvane::testsupport
