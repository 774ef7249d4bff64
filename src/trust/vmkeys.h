// The VM's key pair: generated fresh at every start, the private half
// encrypted under a random pass phrase for the controller, the public half
// in the backend's RSAPublicKey form for the registration.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "imageconfig/vmkey.h"
#include "trust/openssl/ossl.h"
#include "trust/rsapublickey.h"

namespace kryvane::trust {

struct VMKeys {
  imageconfig::VMKey key;  // EncryptedPEM, PublicDER, Password
  RSAPublicKey publicKey;
};

// A new 2048-bit RSA key (exponent 65537) in both forms. All cryptography
// runs in OpenSSL's default library context, so FIPS mode applies.
// A stop (the context ending) cuts the key generation short with the
// context's error.
Result<VMKeys> generateVMKeys(const Context& ctx = Context::background());

struct EncryptedPEM {
  Bytes pem;             // encrypted PKCS#8 (AES-256-CBC) PEM block
  std::string password;  // 44 characters: base64 of 32 random bytes
};

// The private key under a fresh random password.
Result<EncryptedPEM> RSAKeyToPEMBlock(const ossl::Key& key);

// N and E of an RSA SubjectPublicKeyInfo in DER.
Result<RSAPublicKey> RSAPublicFromDER(const Bytes& der);

}  // namespace kryvane::trust
