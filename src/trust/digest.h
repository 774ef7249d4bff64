// SHA-256 digests of files that are received or read piece by piece, so a
// file of any size is hashed without being held whole: the digest a
// download computes on the way is the one its signature is checked against
// (trust/signature.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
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

// A file's digest and the number of bytes it covers.
struct FileDigest {
  Digest digest{};
  uint64_t size = 0;
};

// The digest of the file at `path`, read once in order through one small
// buffer: memory stays flat whatever the file's size. (Read, not mapped:
// hashing from a mapping's 4 KiB pages costs a page walk per page, which
// made it a third slower than reading on a virtual machine.)
Result<FileDigest> sha256OfFile(const std::string& path);

}  // namespace kryvane::trust
