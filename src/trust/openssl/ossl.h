// The thin layer over OpenSSL 3: owning handles for its objects, the text of
// its per-thread error queue, and the few operations the program uses.
//
// Every operation that reads the error queue clears it first, so a failure
// reports only its own errors. OpenSSL's queue is per thread and so is every
// call here: the caller stays on one thread from the call to its result.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace kryvane::trust::ossl {

namespace detail {
template <auto Fn>
struct Free {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};
}  // namespace detail

using PKeyPtr = std::unique_ptr<EVP_PKEY, detail::Free<EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, detail::Free<EVP_PKEY_CTX_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, detail::Free<EVP_MD_CTX_free>>;
using BIOPtr = std::unique_ptr<BIO, detail::Free<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, detail::Free<X509_free>>;

// Drops whatever the calling thread's error queue holds.
void clearErrors();

// The calling thread's queued errors as one error "SSL errors: <e1>\n<e2>...",
// emptying the queue. With an empty queue the text names no error.
Error sslErrors();

// Initialises the libraries once per process, before any other use: the
// configuration file (OPENSSL_CONF or the build's default; problems in it are
// not reported here), the error strings, the SSL library and every cipher and
// digest. A nil result means the libraries are ready.
Error startup();

// One owned EVP_PKEY; the same object serves as private and public key.
class Key {
 public:
  Key() = default;
  explicit Key(PKeyPtr k) : k_(std::move(k)) {}
  [[nodiscard]] EVP_PKEY* get() const { return k_.get(); }
  explicit operator bool() const { return k_ != nullptr; }

 private:
  PKeyPtr k_;
};

// A new RSA key of `bits` with OpenSSL's default exponent (65537), made in
// the default library context with the default properties (so the FIPS
// provider makes it when FIPS mode is on). When `stop` is given it is asked
// between the steps of the generation, which ends early once it says true.
Result<Key> GenerateRSAKeyWithExponent(int bits, const std::function<bool()>& stop = {});

// The public half as DER SubjectPublicKeyInfo.
Result<Bytes> MarshalPKIXPublicKeyDER(const Key& key);

// The private key as an encrypted PKCS#8 PEM block under `cipher` and
// `passphrase` (OpenSSL's defaults for salt, iterations and key derivation).
Result<Bytes> MarshalPKCS8PrivateKeyPEMWithPassword(const Key& key, const EVP_CIPHER* cipher,
                                                    std::string_view passphrase);

// The cipher of that name; an error "Cipher <name> not found" when unknown.
Result<const EVP_CIPHER*> GetCipherByName(const std::string& name);

// Fills `buf` with random bytes from the default generator.
Error RandomBytes(std::span<uint8_t> buf);

// Standard base64 (RFC 4648, with padding).
std::string base64(std::span<const uint8_t> bytes);

// SHA-256 of `data`.
Result<std::array<uint8_t, 32>> sha256(std::span<const uint8_t> data);

}  // namespace kryvane::trust::ossl
