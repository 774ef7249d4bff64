/*
 * Builds a small certificate chain for tests: a TestCA makes its own key and certificate when
 * constructed, and `issue` signs server certificates with them. Each issued certificate gets a
 * fresh key. The OpenSSL objects stay inside, and callers receive PEM text only.
 */
#include "support/testpki.h"

#include <openssl/x509v3.h>

#include "trust/testing/testpki.h"

namespace kryvane::testsupport {

namespace pki = trust::testing;
namespace ossl = trust::ossl;

struct TestCA::Impl {
  ossl::PKeyPtr key;
  ossl::X509Ptr cert;
  std::string pem;
};

TestCA::TestCA(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = pki::newECKey();
  pki::CertSpec ca;
  ca.commonName = commonName;
  // Two hours back, so the CA is already valid when a certificate with the default start of one
  // hour back begins.
  ca.notBeforeSeconds = -7200;
  ca.notAfterSeconds = 10L * 365 * 86400;
  ca.keyUsage = "critical,keyCertSign,cRLSign";
  // Issued certificates name their signer by this identifier, through "keyid" in `issue`.
  ca.extensions = {{NID_subject_key_identifier, "hash"}};
  // No issuer certificate and its own key as signer: the CA is self-signed.
  impl_->cert = pki::makeCert(ca, impl_->key.get(), nullptr, impl_->key.get());
  impl_->pem = pki::certPEM(impl_->cert.get());
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TestCA::~TestCA() = default;

const std::string& TestCA::certPEM() const { return impl_->pem; }

IssuedCert TestCA::issue(const CertSpec& spec) const {
  ossl::PKeyPtr key = pki::newECKey();
  pki::CertSpec leaf;
  leaf.commonName = spec.commonName;
  leaf.ca = false;
  leaf.keyUsage.reset();
  leaf.notBeforeSeconds = spec.notBeforeSeconds;
  leaf.notAfterSeconds = spec.notAfterSeconds;
  std::string san;
  for (const auto& d : spec.dnsNames) {
    san += (san.empty() ? "DNS:" : ",DNS:") + d;
  }
  for (const auto& ip : spec.ipAddresses) {
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  }
  if (!san.empty()) {
    leaf.extensions.emplace_back(NID_subject_alt_name, san);
  }
  leaf.extensions.emplace_back(NID_ext_key_usage, "serverAuth");
  leaf.extensions.emplace_back(NID_authority_key_identifier, "keyid");
  ossl::X509Ptr cert = pki::makeCert(leaf, key.get(), impl_->cert.get(), impl_->key.get());
  return {pki::certPEM(cert.get()), pki::keyPEM(key.get())};
}

CertSpec localhostSpec() {
  CertSpec s;
  s.commonName = "localhost";
  s.dnsNames = {"localhost"};
  s.ipAddresses = {"127.0.0.1"};
  return s;
}

}  // namespace kryvane::testsupport
