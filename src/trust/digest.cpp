/*
 * Hashes data piece by piece with OpenSSL, so a file is never held whole. The Sha256 object keeps
 * its first failure: later updates then do nothing, and finish() returns it.
 */
#include "trust/digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/files.h"

namespace kryvane::trust {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Empties OpenSSL's error queue, so that a failure recorded here does not carry leftovers from
  // earlier calls.
  ossl::clearErrors();
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    err_ = ossl::sslErrors().wrap("SHA-256");
  }
}

void Sha256::update(std::string_view piece) {
  if (err_ || piece.empty()) {
    return;
  }
  if (EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) != 1) {
    err_ = ossl::sslErrors().wrap("SHA-256");
  }
}

Result<Digest> Sha256::finish() {
  if (err_) {
    return err_;
  }
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) {
    err_ = ossl::sslErrors().wrap("SHA-256");
    return err_;
  }
  // Set on success as well: the context is finalised, so a later update() is ignored and a second
  // finish() gets this error.
  err_ = Error("SHA-256: already finished");
  return out;
}

Result<FileDigest> sha256OfFile(const std::string& path) {
  // Small enough to stay in the processor's cache between the read and
  // the hash; larger steps measured no faster.
  constexpr size_t step = size_t{1} << 20;
  Sha256 h;
  FileDigest out;
  Error e = platform::readFileInSteps(path, step, [&](std::string_view piece) {
    h.update(piece);
    out.size += piece.size();
    return Error{};
  });
  if (e) {
    return e;
  }
  auto digest = h.finish();
  if (!digest.ok()) {
    return digest.error();
  }
  out.digest = *digest;
  return out;
}

}  // namespace kryvane::trust
