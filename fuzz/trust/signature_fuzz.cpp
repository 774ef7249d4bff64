// Fuzzes checkSignature with arbitrary signature files over fixed data. The
// master certificate and the seed signature files come from one
// development PKI, so mutated chains reach the certificate checks.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "trust/signature.h"

namespace {
const std::string kData = "kryvane fuzz data\n";
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::ifstream f(KRYVANE_FUZZ_MASTER, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  if (kryvane::Error e = kryvane::trust::loadMasterCertificate(ss.str())) {
    __builtin_trap();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kryvane::Error e = kryvane::trust::checkSignature(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kData.data()), kData.size()),
      std::span<const uint8_t>(data, size));
  // Every outcome is a value; only the shape of the text is checked.
  if (e && e.text().empty()) {
    __builtin_trap();
  }
  return 0;
}
