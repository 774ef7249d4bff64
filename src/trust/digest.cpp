#include "trust/digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/memory.h"

namespace kryvane::trust {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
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
  err_ = Error("SHA-256: already finished");
  return out;
}

Result<Digest> sha256OfMapped(const platform::MappedFile& file) {
  const std::string_view mapped = file.bytes();
  // A multiple of every page size in use, so each step after the first
  // starts on a page boundary of the mapping.
  constexpr size_t step = size_t{8} << 20;
  Sha256 h;
  for (size_t at = 0; at < mapped.size(); at += step) {
    std::string_view piece = mapped.substr(at, step);
    platform::loadResidentPages(piece.data(), piece.size());
    h.update(piece);
    platform::dropResidentPages(piece.data(), piece.size());
  }
  return h.finish();
}

}  // namespace kryvane::trust
