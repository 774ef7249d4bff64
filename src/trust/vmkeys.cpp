/*
 * Creates a VM's RSA key and returns it as a password-encrypted private PEM, a public DER, and the
 * public modulus and exponent as numbers. generateVMKeys runs the steps in order and stops at the
 * first error. The numbers are parsed back from the DER, so both public forms describe the same
 * key.
 */
#include "trust/vmkeys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <array>
#include <limits>

#include "logger/logger.h"

namespace kryvane::trust {

Result<EncryptedPEM> RSAKeyToPEMBlock(const ossl::Key& key) {
  std::array<uint8_t, 32> secret{};
  if (Error e = ossl::RandomBytes(secret)) {
    return e.wrap("failed to generate password");
  }
  EncryptedPEM out;
  out.password = ossl::base64(secret);
  // A plain memset on an array about to go out of scope may be optimised away. The password text
  // lives on in out, as the PEM can't be opened without it.
  OPENSSL_cleanse(secret.data(), secret.size());
  Result<const EVP_CIPHER*> cipher = ossl::GetCipherByName("aes-256-cbc");
  if (!cipher) {
    return cipher.error().wrap("failed to get cipher for private key PEM");
  }
  Result<Bytes> pem = ossl::MarshalPKCS8PrivateKeyPEMWithPassword(key, *cipher, out.password);
  if (!pem) {
    return pem.error().wrap("failed to encrypt private key");
  }
  out.pem = std::move(pem).value();
  return out;
}

Result<RSAPublicKey> RSAPublicFromDER(const Bytes& der) {
  // Drops errors left by earlier calls, so those reported below belong to this parse.
  ossl::clearErrors();
  const unsigned char* p = der.data();
  // d2i_PUBKEY takes a long, which has only 32 bits on Windows.
  if (der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) {
    return Error("public key DER too large").wrap("failed to parse public key DER bytes");
  }
  ossl::PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    return ossl::sslErrors().wrap("failed to parse public key DER bytes");
  }
  // d2i_PUBKEY moves p past what it parsed, so any other position means extra bytes.
  if (p != der.data() + der.size()) {
    return Error("trailing data after public key").wrap("failed to parse public key DER bytes");
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Error("non-RSA public key decoded from DER");
  }
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    // n may already be allocated when reading e fails; BN_free accepts null for the other.
    BN_free(n);
    BN_free(e);
    return ossl::sslErrors().wrap("failed to parse public key DER bytes");
  }
  std::unique_ptr<BIGNUM, ossl::detail::Free<BN_free>> nOwner(n);
  std::unique_ptr<BIGNUM, ossl::detail::Free<BN_free>> eOwner(e);
  // Keeps the exponent positive in the int64_t below; the common 65537 needs just 17 bits.
  if (BN_num_bits(e) > 62) {
    return Error("RSA public exponent too large").wrap("failed to parse public key DER bytes");
  }
  Bytes modulus(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, modulus.data());
  RSAPublicKey out;
  out.N = BigInt::fromBytes(modulus);
  out.E = static_cast<int64_t>(BN_get_word(e));
  return out;
}

Result<VMKeys> generateVMKeys(const Context& ctx) {
  logger::Info("Generating RSA key");
  Result<ossl::Key> key = ossl::GenerateRSAKeyWithExponent(2048, [&ctx] { return ctx.done(); });
  if (!key) {
    // Cancelling also makes generation fail, so the context is asked first and its own error
    // returned.
    if (ctx.done()) {
      return ctx.err();
    }
    return key.error().wrap("failed to generate RSA key");
  }
  logger::Info("RSA key generated");
  // The same EVP_PKEY serves as the public key.
  const ossl::Key& pub = *key;
  logger::Info("RSA Public key generated");

  Result<Bytes> der = ossl::MarshalPKIXPublicKeyDER(pub);
  if (!der) {
    return der.error().wrap("failed to generate DER bits for the Public RSA key");
  }
  logger::Info("RSA Public key converted to DER");

  Result<EncryptedPEM> pem = RSAKeyToPEMBlock(*key);
  if (!pem) {
    return pem.error().wrap("failed to generate PEM block");
  }
  logger::Info("RSA Private key converted to PEM block");

  // Must run before der is moved into the result below.
  Result<RSAPublicKey> rsa = RSAPublicFromDER(*der);
  if (!rsa) {
    return rsa.error().wrap("failed to convert RSA key to Kryvane format");
  }
  logger::Info("RSA Public key converted to Kryvane format");

  VMKeys out;
  out.key.EncryptedPEM = std::move(pem->pem);
  out.key.PublicDER = std::move(der).value();
  out.key.Password = toBytes(pem->password);
  out.publicKey = std::move(rsa).value();
  return out;
}

}  // namespace kryvane::trust
