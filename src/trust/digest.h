// SHA-256 digests of files that are received or read piece by piece, so a
// file of any size is hashed without being held whole: the digest a
// download computes on the way is the one its signature is checked against
// (trust/signature.h).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/mappedfile.h"
#include "trust/openssl/ossl.h"

namespace kryvane::trust {

using Digest = std::array<uint8_t, 32>;

// SHA-256 over the pieces given to update(), in order. A failure of the
// library is kept and returned by finish().
class Sha256 {
 public:
  Sha256();
  void update(std::string_view piece);
  // The digest of everything given; the object takes no more pieces.
  Result<Digest> finish();

 private:
  ossl::MDCtxPtr ctx_;
  Error err_;
};

// The digest of a mapped file, read once in order. The pages already
// hashed are handed back to the system as it goes, so even a file of
// hundreds of MiB never becomes resident whole.
Result<Digest> sha256OfMapped(const platform::MappedFile& file);

}  // namespace kryvane::trust
