// Test-only certificate authority: keys, certificates with chosen
// extensions, signature files. Tests, fuzz targets and benchmarks build the
// PKIs they need with it instead of committing keys.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "trust/openssl/ossl.h"

namespace kryvane::trust::testing {

ossl::PKeyPtr newRSAKey(int bits = 2048);
ossl::PKeyPtr newECKey(const char* curve = "P-256");
ossl::PKeyPtr newEd25519Key();

struct CertSpec {
  std::string commonName = "test";
  long version = X509_VERSION_3;
  bool basicConstraints = true;  // add the extension at all (v3 only)
  bool ca = true;                // its CA flag
  std::optional<std::string> keyUsage = "critical,digitalSignature,keyCertSign,cRLSign";
  const EVP_MD* digest = nullptr;  // nullptr: SHA-256 (must stay nullptr for Ed25519)
  bool pss = false;                // RSA-PSS padding (salt as long as the digest) instead of PKCS#1 v1.5
  long notBeforeSeconds = -86400;  // relative to now
  long notAfterSeconds = 365L * 86400;
  // Further v3 extensions in OpenSSL's configuration syntax, e.g.
  // {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}.
  std::vector<std::pair<int, std::string>> extensions;
};

// A certificate for `subjectKey` signed by `issuerKey`, with issuer name
// taken from `issuer` (itself when nullptr).
ossl::X509Ptr makeCert(const CertSpec& spec, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey);

Bytes derOf(X509* cert);
std::string pemBlock(std::string_view type, const Bytes& bytes);
std::string certPEM(X509* cert);
std::string keyPEM(EVP_PKEY* key);  // unencrypted PKCS#8

// RSA PKCS#1 v1.5 over SHA-256 (or the given digest) of `data`.
Bytes sign(EVP_PKEY* key, std::string_view data, const EVP_MD* md = nullptr);

// A ready master -> intermediate -> signer PKI with RSA 2048 keys.
struct PKI {
  ossl::PKeyPtr masterKey, interKey, signerKey;
  ossl::X509Ptr master, inter, signer;
  std::string masterPEM() const { return certPEM(master.get()); }
  // "SIGNATURE" block, signer, intermediate (and the master when asked).
  std::string signatureFile(std::string_view data, bool withMaster = false) const;
};
PKI newPKI();

}  // namespace kryvane::trust::testing
