/*
 * Wraps the OpenSSL calls for start-up, key generation, key export, random bytes and hashing,
 * turning their results into Error and Result values. OpenSSL reports failures through a
 * per-thread queue, so functions that return its text empty the queue first and drain it on
 * failure. Handles are held in owning pointers, and exported data is copied out before its BIO is
 * freed.
 */
#include "trust/openssl/ossl.h"

#include <functional>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

// The start-up steps use OPENSSL_config and the engine loader, both
// deprecated in OpenSSL 3 but still the calls that read openssl.cnf with
// its errors ignored and make the built-in engines available.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/conf.h>
#include <openssl/engine.h>
#pragma GCC diagnostic pop

#include <climits>
#include <mutex>

namespace kryvane::trust::ossl {

void clearErrors() { ERR_clear_error(); }

// Each call removes the entry it returns, oldest first, so the queue is empty afterwards and a
// second call finds nothing. Entries are joined by newlines.
Error sslErrors() {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  for (;;) {
    unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    if (code == 0) {
      break;
    }
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) {
      text += '\n';
    }
    text += buf;
    // The extra data is readable text only when the flag says so; otherwise it must not be
    // appended as a string.
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
      text += ':';
      text += data;
    }
  }
  if (text.empty()) {
    text = "no error on the OpenSSL error queue";
  }
  return Error("SSL errors: " + text);
}

Error startup() {
  static std::once_flag once;
  // Kept between calls, so a failed first run is reported again by later calls instead of being
  // retried. The values 1 to 3 tell which step failed.
  static int status = 0;
  std::call_once(once, [] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    OPENSSL_config(nullptr);
    ENGINE_load_builtin_engines();
#pragma GCC diagnostic pop
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
      status = 1;
    } else if (OPENSSL_init_ssl(0, nullptr) != 1) {
      status = 2;
    } else if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1) {
      status = 3;
    }
    // Entries left by the steps above, even successful ones, would otherwise turn up in a later
    // unrelated error text.
    ERR_clear_error();
  });
  if (status != 0) {
    return errorf("X_shim_init failed with {}", status);
  }
  return {};
}

namespace {

// OpenSSL calls this between the steps of prime generation; 0 aborts it.
int keygenProgress(EVP_PKEY_CTX* ctx) {
  // The context carries a pointer to the caller's function object, set before the callback is
  // installed.
  const auto* stop = static_cast<const std::function<bool()>*>(EVP_PKEY_CTX_get_app_data(ctx));
  return (*stop)() ? 0 : 1;
}

}  // namespace

// With an empty stop function the one-call generator is enough; otherwise a context is built by
// hand so that a progress callback can be attached. That callback runs inside the generate call,
// so stop is only borrowed and need not outlive this function.
Result<Key> GenerateRSAKeyWithExponent(int bits, const std::function<bool()>& stop) {
  clearErrors();
  if (!stop) {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (k == nullptr) {
      return sslErrors();
    }
    return Key(PKeyPtr(k));
  }
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) {
    return sslErrors();
  }
  EVP_PKEY_CTX_set_app_data(
      ctx.get(), const_cast<std::function<bool()>*>(&stop));  // NOLINT(cppcoreguidelines-pro-type-const-cast):
                                                              // OpenSSL's app data is untyped; only read back as const
  EVP_PKEY_CTX_set_cb(ctx.get(), keygenProgress);
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &k) <= 0) {
    // An abort and a real failure look alike here, so stop is asked once more. It must therefore
    // keep returning true once it has done so, or a cancelled run is reported as an OpenSSL error.
    if (stop()) {
      clearErrors();
      return Error("key generation stopped");
    }
    return sslErrors();
  }
  return Key(PKeyPtr(k));
}

namespace {

// The pointer obtained here leads into the BIO's own buffer, so the bytes are copied before the
// caller's BIO goes away. An empty BIO gives empty bytes.
Bytes drain(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  if (n <= 0 || p == nullptr) {
    return {};
  }
  return Bytes(p, p + n);
}

}  // namespace

Result<Bytes> MarshalPKIXPublicKeyDER(const Key& key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    return Error("failed to allocate memory BIO");
  }
  if (!key || i2d_PUBKEY_bio(bio.get(), key.get()) != 1) {
    return Error("failed dumping public key der");
  }
  return drain(bio.get());
}

Result<Bytes> MarshalPKCS8PrivateKeyPEMWithPassword(const Key& key, const EVP_CIPHER* cipher,
                                                    std::string_view passphrase) {
  // With a null cipher OpenSSL would write the private key unencrypted, so that case is refused up
  // front.
  if (cipher == nullptr) {
    return Error("cannot encrypt with nil cipher");
  }
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    return Error("failed to allocate memory BIO");
  }
  // The pass phrase goes in as a zero-terminated string with no callback.
  std::string pass(passphrase);
  if (!key || PEM_write_bio_PrivateKey(bio.get(), key.get(), cipher, nullptr, 0, nullptr, pass.data()) != 1) {
    // The local copy of the pass phrase is wiped on both the failing and the successful path; a
    // new early return after the copy needs the same.
    OPENSSL_cleanse(pass.data(), pass.size());
    return Error("failed dumping private key");
  }
  OPENSSL_cleanse(pass.data(), pass.size());
  return drain(bio.get());
}

Result<const EVP_CIPHER*> GetCipherByName(const std::string& name) {
  // The result points to an object owned by OpenSSL, so callers must not free it.
  const EVP_CIPHER* c = EVP_get_cipherbyname(name.c_str());
  if (c == nullptr) {
    return errorf("Cipher {} not found", name);
  }
  return c;
}

Error RandomBytes(std::span<uint8_t> buf) {
  clearErrors();
  // RAND_bytes takes an int count; larger buffers are filled in pieces.
  size_t done = 0;
  // An empty buffer skips the loop and succeeds. On failure, pieces filled earlier stay in the
  // buffer, so its contents must not be used.
  while (done < buf.size()) {
    size_t n = std::min<size_t>(buf.size() - done, INT_MAX);
    if (RAND_bytes(buf.data() + done, static_cast<int>(n)) != 1) {
      return sslErrors();
    }
    done += n;
  }
  return {};
}

std::string base64(std::span<const uint8_t> bytes) {
  // Every started group of three bytes takes four characters, plus one for the terminating zero
  // that EVP_EncodeBlock writes. Five bytes give 4 * (7 / 3) + 1 = 9, and the resize below drops
  // the zero to leave 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length; the program encodes small values.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::array<uint8_t, 32>> sha256(std::span<const uint8_t> data) {
  clearErrors();
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    return sslErrors();
  }
  return out;
}

}  // namespace kryvane::trust::ossl
