#include "trust/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vector>
#include "base/text.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "trust/openssl/ossl.h"
#include "trust/pem.h"

namespace kryvane::trust {

namespace {

// The master certificate, written at start-up (and by tests) and read by
// every verification. A shared_ptr copy keeps it alive through a check.
struct MasterState {
  std::mutex mu;
  std::shared_ptr<X509> cert;
  Error why = Error("master certificate was never loaded");
};

MasterState& masterState() {
  static MasterState s;
  return s;
}

std::shared_ptr<X509> currentMaster(Error& why) {
  MasterState& s = masterState();
  std::lock_guard lock(s.mu);
  why = s.why;
  return s.cert;
}

// The queued OpenSSL errors, or `fallback` when the queue is empty.
Error sslErrorsOr(std::string_view fallback) {
  if (ERR_peek_error() == 0) {
    return Error(std::string(fallback));
  }
  return ossl::sslErrors();
}

// One DER certificate, the whole of `der` and nothing after it.
Result<ossl::X509Ptr> parseCertificate(std::span<const uint8_t> der) {
  ossl::clearErrors();
  const unsigned char* p = der.data();
  // d2i takes a long length; a certificate is far below that.
  if (der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) {
    return Error("x509: malformed certificate: too large");
  }
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    return sslErrorsOr("invalid DER").wrap("x509: malformed certificate");
  }
  if (p != der.data() + der.size()) {
    return Error("x509: trailing data after certificate");
  }
  return cert;
}

// The signer's RSA key once it can carry a signature of `sig`'s length.
Result<EVP_PKEY*> signerKey(std::span<const uint8_t> sig, X509* signer) {
  ossl::clearErrors();
  EVP_PKEY* key = X509_get0_pubkey(signer);
  if (key == nullptr) {
    return sslErrorsOr("unreadable public key").wrap("signer's public key");
  }
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return errorf("signer's public key is a {} key, not RSA", OBJ_nid2sn(EVP_PKEY_get_base_id(key)));
  }
  int bits = EVP_PKEY_get_bits(key);
  if (bits < 1024) {
    return errorf("RSA key of {} bits is shorter than the 1024-bit minimum", bits);
  }
  if (sig.size() != static_cast<size_t>(EVP_PKEY_get_size(key))) {
    return errorf("verification error: signature of {} bytes for a {}-byte modulus", sig.size(),
                  EVP_PKEY_get_size(key));
  }
  return key;
}

// The algorithm is fixed (RSA PKCS#1 v1.5 over SHA-256); the certificate's
// own signature algorithm plays no part.
Error verifyData(std::span<const uint8_t> data, std::span<const uint8_t> sig, X509* signer) {
  auto key = signerKey(sig, signer);
  if (!key.ok()) {
    return key.error();
  }
  ossl::MDCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) {
    return sslErrorsOr("out of memory");
  }
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, *key, nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return sslErrorsOr("cannot set up SHA-256 with RSA");
  }
  if (EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) != 1) {
    return sslErrorsOr("digest failed");
  }
  if (EVP_DigestVerifyFinal(ctx.get(), sig.data(), sig.size()) != 1) {
    return sslErrorsOr("verification error");
  }
  ossl::clearErrors();
  return {};
}

// The same check when the data's SHA-256 digest is already known.
Error verifyDigest(const Digest& digest, std::span<const uint8_t> sig, X509* signer) {
  auto key = signerKey(sig, signer);
  if (!key.ok()) {
    return key.error();
  }
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, *key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return sslErrorsOr("cannot set up SHA-256 with RSA");
  }
  if (EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) != 1) {
    return sslErrorsOr("verification error");
  }
  ossl::clearErrors();
  return {};
}

bool knownKeyType(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519: return true;
    default: return false;
  }
}

// Whether the signature algorithm `child` names is one a link may use:
// SHA-256/384/512 with RSA PKCS#1 v1.5, RSA-PSS or ECDSA, and Ed25519.
Error acceptedSignatureAlgorithm(const X509* child) {
  int mdnid = NID_undef;
  int pknid = NID_undef;
  if (X509_get_signature_info(const_cast<X509*>(child), &mdnid, &pknid, nullptr, nullptr) != 1) {  // NOLINT
    return Error("x509: cannot verify signature: algorithm unimplemented");
  }
  if (pknid == EVP_PKEY_ED25519) {
    return {};
  }
  switch (mdnid) {
    case NID_sha256:
    case NID_sha384:
    case NID_sha512: break;
    case NID_md5:
    case NID_sha1:
    case NID_md5_sha1:
      return errorf("x509: cannot verify signature: insecure algorithm {}", OBJ_nid2ln(X509_get_signature_nid(child)));
    default: return Error("x509: cannot verify signature: algorithm unimplemented");
  }
  switch (pknid) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_EC: return {};
    default: return Error("x509: cannot verify signature: algorithm unimplemented");
  }
}

// Whether the oldest queued error says that no loaded provider offers the
// operation for this key, as FIPS mode does for curves it does not approve.
bool notOffered() {
  unsigned long code = ERR_peek_error();
  if (ERR_GET_REASON(code) == ERR_R_UNSUPPORTED || ERR_GET_REASON(code) == ERR_R_FETCH_FAILED) {
    return true;
  }
  return ERR_GET_LIB(code) == ERR_LIB_EVP && (ERR_GET_REASON(code) == EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE ||
                                              ERR_GET_REASON(code) == EVP_R_UNSUPPORTED_ALGORITHM);
}

// "ecdsa-with-SHA256 with a secp256k1 key", "sha256WithRSAEncryption with a 2048-bit RSA key".
std::string linkAlgorithm(const X509* child, EVP_PKEY* key) {
  std::string out = OBJ_nid2ln(X509_get_signature_nid(child));
  char group[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
    return out + " with a " + group + " key";
  }
  return fmt::format("{} with a {}-bit {} key", out, EVP_PKEY_get_bits(key), OBJ_nid2sn(EVP_PKEY_get_base_id(key)));
}

// Whether `parent` issued `child`: a certificate authority allowed to sign
// certificates, and child's signature verifies with parent's key.
Error verifyIssued(X509* child, X509* parent) {
  ossl::clearErrors();
  uint32_t flags = X509_get_extension_flags(parent);
  if ((flags & EXFLAG_INVALID) != 0) {
    return Error("x509: parent certificate has malformed extensions");
  }
  bool v3 = X509_get_version(parent) == X509_VERSION_3;
  bool hasBasic = (flags & EXFLAG_BCONS) != 0;
  if ((v3 && !hasBasic) || (hasBasic && (flags & EXFLAG_CA) == 0)) {
    return Error("x509: invalid signature: parent certificate cannot sign this kind of certificate");
  }
  if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(parent) & KU_KEY_CERT_SIGN) == 0) {
    return Error("x509: invalid signature: parent certificate cannot sign this kind of certificate");
  }
  EVP_PKEY* key = X509_get0_pubkey(parent);
  if (key == nullptr || !knownKeyType(key)) {
    return Error("x509: cannot verify signature: algorithm unimplemented");
  }
  if (Error e = acceptedSignatureAlgorithm(child)) {
    return e;
  }
  if (X509_verify(child, key) != 1) {
    // A link the providers cannot check is not a forged one: say which
    // algorithm is missing (a publisher must re-sign, not investigate).
    if (notOffered()) {
      bool fips = EVP_default_properties_is_fips_enabled(nullptr) == 1;
      Error why = ossl::sslErrors();
      ossl::clearErrors();
      return errorf("x509: cannot verify signature: algorithm unimplemented: {} is not available{}: {}",
                    linkAlgorithm(child, key), fips ? " in FIPS mode" : "", why);
    }
    return sslErrorsOr("verification error").wrap("x509: invalid signature");
  }
  ossl::clearErrors();
  return {};
}

}  // namespace

Error loadMasterCertificate(std::string_view pem) {
  std::shared_ptr<X509> cert;
  Error why;
  std::string_view rest;
  std::optional<detail::PEMBlock> block = detail::decodePEM(pem, rest);
  if (!block) {
    why = Error("coding error: malformed FL master certificate (bad PEM)");
    logger::Error("coding error: malformed FL master certificate (bad PEM)");
  } else if (Result<ossl::X509Ptr> parsed = parseCertificate(block->bytes); !parsed) {
    why = parsed.error().wrap("coding error: failed to parse FL master certificate");
    logger::Error("coding error: failed to parse FL master certificate: {}", parsed.error());
  } else {
    cert = std::shared_ptr<X509>(std::move(parsed).value().release(), X509_free);
    // Fill OpenSSL's lazily cached extension data now, while one thread runs.
    (void)X509_get_extension_flags(cert.get());
  }
  MasterState& s = masterState();
  std::lock_guard lock(s.mu);
  s.cert = std::move(cert);
  s.why = why;
  return why;
}

namespace {

using SignatureCheck = std::function<Error(std::span<const uint8_t> sig, X509* signer)>;

// Reads the signature file, checks the signature with `verify` against its
// first certificate (or the master certificate) and the chain up to the
// master certificate.
Error checkSignedBy(std::span<const uint8_t> sigCertChain, const SignatureCheck& verify) {
  std::string_view text(reinterpret_cast<const char*>(sigCertChain.data()), sigCertChain.size());
  std::string_view rest;
  std::optional<detail::PEMBlock> sigBlock = detail::decodePEM(text, rest);
  if (!sigBlock) {
    // The file comes from a plain-HTTP host and the text is logged at
    // every retry: a long one is cut.
    return errorf("bad/nonexistent signature PEM: {}", unverifiedExcerpt(text));
  }
  if (sigBlock->type != "SIGNATURE") {
    return errorf("expected leading 'SIGNATURE' PEM block, got {}", unverifiedExcerpt(sigBlock->type));
  }

  // Every later block is a certificate, whatever its type says.
  std::vector<std::shared_ptr<X509>> chain;
  for (;;) {
    std::string_view after;
    std::optional<detail::PEMBlock> block = detail::decodePEM(rest, after);
    if (!block) {
      break;
    }
    rest = after;
    Result<ossl::X509Ptr> cert = parseCertificate(block->bytes);
    if (!cert) {
      return cert.error();
    }
    chain.emplace_back(std::move(cert).value().release(), X509_free);
  }

  Error why;
  std::shared_ptr<X509> master = currentMaster(why);
  if (!master) {
    return why.wrap("no master certificate to verify against");
  }
  chain.push_back(std::move(master));

  if (Error e = verify(sigBlock->bytes, chain.front().get())) {
    return e.wrap("bad signature");
  }
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    if (Error e = verifyIssued(chain[i].get(), chain[i + 1].get())) {
      return e.wrap("certificate could not be verified by parent");
    }
  }
  return {};
}

}  // namespace

Error checkSignature(std::span<const uint8_t> data, std::span<const uint8_t> sigCertChain) {
  return checkSignedBy(sigCertChain,
                       [data](std::span<const uint8_t> sig, X509* signer) { return verifyData(data, sig, signer); });
}

Error checkSignatureOfDigest(const Digest& sha256, std::string_view sigCertChain) {
  return checkSignedBy(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sigCertChain.data()), sigCertChain.size()),
      [&sha256](std::span<const uint8_t> sig, X509* signer) { return verifyDigest(sha256, sig, signer); });
}

Error checkSignature(std::string_view data, std::string_view sigCertChain) {
  return checkSignature(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sigCertChain.data()), sigCertChain.size()));
}

}  // namespace kryvane::trust

namespace kryvane::trust {

std::string signerCommonName(std::string_view sigCertChain) {
  std::string_view rest = sigCertChain;
  if (!detail::decodePEM(rest, rest)) return {};  // the signature block
  std::optional<detail::PEMBlock> cert = detail::decodePEM(rest, rest);
  if (!cert) return {};
  Result<ossl::X509Ptr> parsed = parseCertificate(cert->bytes);
  if (!parsed.ok()) return {};
  const X509_NAME* subject = X509_get_subject_name(parsed->get());
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace kryvane::trust
