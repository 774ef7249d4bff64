// Authenticity of downloaded files: a detached signature file whose
// certificate chain leads to the process-wide master certificate.
//
// Signature file: a "SIGNATURE" PEM block holding the RSA PKCS#1 v1.5
// signature over the SHA-256 digest of the file, then optionally the signer's
// certificate and each issuer after it (DER in PEM blocks of any type). The
// master certificate is always appended behind the file's last certificate.
// Validity dates, names, extended key usage and revocation are not examined:
// only the cryptographic links count.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "trust/digest.h"

namespace kryvane::trust {

// Decodes the master certificate from PEM text and makes it the one every
// verification uses. Runs once at start-up before any task starts. Problems
// are logged at Error level and returned; afterwards every verification fails
// (without a master certificate nothing is authentic).
Error loadMasterCertificate(std::string_view pem);

// Nil when `data` is authentic according to the signature file `sigCertChain`.
Error checkSignature(std::span<const uint8_t> data, std::span<const uint8_t> sigCertChain);
Error checkSignature(std::string_view data, std::string_view sigCertChain);
// The same check for a file whose SHA-256 digest was computed as it was
// received or read (trust/digest.h), so its bytes are not read again.
Error checkSignatureOfDigest(const Digest& sha256, std::string_view sigCertChain);

// The subject's common name of the first certificate in a signature file
// (the block after the signature); empty when there is none or it does not
// parse. Nothing is verified.
std::string signerCommonName(std::string_view sigCertChain);

}  // namespace kryvane::trust
