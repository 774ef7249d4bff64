/*
 * Makes throwaway keys and X.509 certificates with OpenSSL, encodes them as DER and PEM, and joins
 * signatures and certificates into signature files. newPKI builds a whole chain from the top down,
 * because each certificate needs the name and key of its issuer. Steps wrapped in check throw on
 * failure, so callers have no error value to test.
 */
#include "trust/testing/testpki.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>

namespace kryvane::trust::testing {

namespace {
// Call it right after the step it judges, since the message takes the OpenSSL errors pending at
// that moment.
void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string(what) + ": " + ossl::sslErrors().text());
  }
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // With no configuration database attached, a value must be complete in itself and can't refer to
  // a named section.
  X509V3_set_ctx_nodb(&ctx);
  // Values such as a key identifier are worked out from these two certificates, so makeCert sets
  // names and public key before adding extensions.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still has to be freed here; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace

ossl::PKeyPtr newRSAKey(int bits) {
  // The call is variadic and reads a size_t for RSA, so a plain int would have the wrong width.
  ossl::PKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  check(k != nullptr, "rsa keygen");
  return k;
}

ossl::PKeyPtr newECKey(const char* curve) {
  ossl::PKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  check(k != nullptr, "ec keygen");
  return k;
}

ossl::PKeyPtr newEd25519Key() {
  ossl::PKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  check(k != nullptr, "ed25519 keygen");
  return k;
}

ossl::X509Ptr makeCert(const CertSpec& spec, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey) {
  ossl::X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), spec.version);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift clears the top bit, so the serial stays below 2^63 and fits eight bytes as a
  // positive DER integer.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  // Both offsets count in seconds from now, so a negative notAfterSeconds gives an expired
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfterSeconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kryvane Test"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.commonName.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, which works only because its subject is
  // already filled in. The caller then passes its own key as issuerKey.
  X509* issuerCert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  X509_set_pubkey(cert.get(), subjectKey);
  // Extensions exist only in version 3; for other versions these settings have no effect.
  if (spec.version == X509_VERSION_3) {
    if (spec.basicConstraints) {
      addExt(cert.get(), issuerCert, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    }
    if (spec.keyUsage) {
      addExt(cert.get(), issuerCert, NID_key_usage, *spec.keyUsage);
    }
    for (const auto& [nid, value] : spec.extensions) {
      addExt(cert.get(), issuerCert, nid, value);
    }
  }
  const EVP_MD* md = spec.digest;
  // Ed25519 does its own hashing and OpenSSL refuses a digest for it, so md stays null there.
  if (md == nullptr && EVP_PKEY_get_base_id(issuerKey) != EVP_PKEY_ED25519) {
    md = EVP_sha256();
  }
  if (spec.pss) {
    ossl::MDCtxPtr ctx(EVP_MD_CTX_new());
    // Owned by ctx once set, so it is not freed separately.
    EVP_PKEY_CTX* pctx = nullptr;
    check(ctx != nullptr && EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, issuerKey) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1,
          "pss sign init");
    check(X509_sign_ctx(cert.get(), ctx.get()) > 0, "X509_sign_ctx");
  } else {
    // Signing comes last because the signature covers all the fields above. The return value is
    // the signature's size, hence the test for more than 0.
    check(X509_sign(cert.get(), issuerKey, md) > 0, "X509_sign");
  }
  return cert;
}

Bytes derOf(X509* cert) {
  // A null pointer makes i2d_X509 allocate the buffer, which is released below after copying.
  unsigned char* p = nullptr;
  int n = i2d_X509(cert, &p);
  check(n > 0, "i2d_X509");
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

std::string pemBlock(std::string_view type, const Bytes& bytes) {
  std::string b64 = ossl::base64(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // PEM lines hold 64 characters, so 100 characters give lines of 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64) + "\n";
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

std::string certPEM(X509* cert) { return pemBlock("CERTIFICATE", derOf(cert)); }

std::string keyPEM(EVP_PKEY* key) {
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  // data points into the BIO's own memory; the returned string copies it before bio is destroyed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<size_t>(n)};
}

Bytes sign(EVP_PKEY* key, std::string_view data, const EVP_MD* md) {
  ossl::MDCtxPtr ctx(EVP_MD_CTX_new());
  check(EVP_DigestSignInit(ctx.get(), nullptr, md != nullptr ? md : EVP_sha256(), nullptr, key) == 1, "sign init");
  size_t len = 0;
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  // With no buffer the call reports the largest possible size. The second call sets the real one,
  // which can be smaller for EC keys, so the result is trimmed.
  check(EVP_DigestSign(ctx.get(), nullptr, &len, d, data.size()) == 1, "sign size");
  Bytes sig(len);
  check(EVP_DigestSign(ctx.get(), sig.data(), &len, d, data.size()) == 1, "sign");
  sig.resize(len);
  return sig;
}

std::string PKI::signatureFile(std::string_view data, bool withMaster) const {
  std::string out = pemBlock("SIGNATURE", sign(signerKey.get(), data));
  out += certPEM(signer.get());
  out += certPEM(inter.get());
  if (withMaster) {
    out += certPEM(master.get());
  }
  return out;
}

PKI newPKI() {
  PKI p;
  p.masterKey = newRSAKey();
  p.interKey = newRSAKey();
  p.signerKey = newRSAKey();
  CertSpec ca;
  ca.commonName = "Test Master CA";
  p.master = makeCert(ca, p.masterKey.get(), nullptr, p.masterKey.get());
  ca.commonName = "Test Intermediate CA";
  p.inter = makeCert(ca, p.interKey.get(), p.master.get(), p.masterKey.get());
  CertSpec leaf;
  leaf.commonName = "Test Signer";
  leaf.ca = false;
  // Leaving out keyCertSign, along with CA:FALSE, makes this a leaf that may sign data but not
  // issue certificates.
  leaf.keyUsage = "critical,digitalSignature";
  p.signer = makeCert(leaf, p.signerKey.get(), p.inter.get(), p.interKey.get());
  return p;
}

}  // namespace kryvane::trust::testing
