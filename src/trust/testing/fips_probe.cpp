// Test helper run as a child process (OpenSSL reads its configuration once
// per process): starts OpenSSL as the program does, then runs one step and
// prints its outcome.
//
//   trust_fips_probe probe               probeFIPS()
//   trust_fips_probe keys                FIPS mode on, a VM key made and its
//                                        encrypted PEM opened again; prints
//                                        which provider did the work
//   trust_fips_probe verify DATA SIG MASTER
//                                        FIPS mode on, then checkSignature
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "trust/fips.h"
#include "trust/signature.h"
#include "trust/vmkeys.h"

namespace {
std::string slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// "<provider name> (<its name parameter> <its version>)".
std::string describe(OSSL_PROVIDER* prov) {
  const char* name = nullptr;
  const char* version = nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_ptr("name", const_cast<char**>(&name), 0),        // NOLINT
      OSSL_PARAM_construct_utf8_ptr("version", const_cast<char**>(&version), 0),  // NOLINT
      OSSL_PARAM_construct_end(),
  };
  OSSL_PROVIDER_get_params(prov, params);
  return std::string(OSSL_PROVIDER_get0_name(prov)) + " (" + (name != nullptr ? name : "?") + " " +
         (version != nullptr ? version : "?") + ")";
}

// The provider that carries out a SHA-256 signature with `key` under the
// current default properties, or the OpenSSL errors.
std::string signingProvider(EVP_PKEY* key) {
  kryvane::trust::ossl::MDCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) != 1) {
    return kryvane::trust::ossl::sslErrors().text();
  }
  const OSSL_PROVIDER* prov = EVP_PKEY_CTX_get0_provider(pctx);
  return prov != nullptr ? describe(const_cast<OSSL_PROVIDER*>(prov)) : "none";  // NOLINT
}

kryvane::Error keys() {
  using namespace kryvane;
  if (Error e = trust::FIPSModeSet(true)) {
    return e;
  }
  Result<trust::VMKeys> k = trust::generateVMKeys();
  if (!k) {
    return k.error();
  }
  std::string pem = toString(k->key.EncryptedPEM);
  std::string password = toString(k->key.Password);
  trust::ossl::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  trust::ossl::PKeyPtr opened(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, password.data()));
  if (!opened) {
    return trust::ossl::sslErrors().wrap("opening the encrypted key");
  }
  std::printf("key: RSA %d bits, signs in %s\n", EVP_PKEY_get_bits(opened.get()),
              signingProvider(opened.get()).c_str());
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  std::printf("MD5: %s\n", md5 == nullptr ? "refused" : "available");
  EVP_MD_free(md5);
  trust::ossl::clearErrors();
  return {};
}
}  // namespace

int main(int argc, char** argv) {
  using namespace kryvane;
  if (Error e = trust::initOpenSSL()) {
    std::printf("init: %s\n", e.text().c_str());
    return 2;
  }
  std::string mode = argc > 1 ? argv[1] : "";
  Error result;
  if (mode == "probe") {
    result = trust::probeFIPS();
  } else if (mode == "keys") {
    result = keys();
  } else if (mode == "verify" && argc == 5) {
    if (Error e = trust::loadMasterCertificate(slurp(argv[4]))) {
      std::printf("master: %s\n", e.text().c_str());
      return 2;
    }
    if (Error e = trust::FIPSModeSet(true)) {
      std::printf("fips: %s\n", e.text().c_str());
      return 2;
    }
    result = trust::checkSignature(slurp(argv[2]), slurp(argv[3]));
  } else {
    std::printf("usage: trust_fips_probe probe | keys | verify DATA SIG MASTER\n");
    return 2;
  }
  std::printf("%s\n", result.text().c_str());
  return result ? 1 : 0;
}
