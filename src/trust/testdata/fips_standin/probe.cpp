// Test helper run as a child process (OpenSSL reads its configuration once
// per process): starts OpenSSL as the program does, then runs one step and
// prints its outcome.
//
//   trust_fips_probe probe               probeFIPS()
//   trust_fips_probe verify DATA SIG MASTER
//                                        FIPS mode on, then checkSignature
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "trust/fips.h"
#include "trust/signature.h"

namespace {
std::string slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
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
    std::printf("usage: trust_fips_probe probe | verify DATA SIG MASTER\n");
    return 2;
  }
  std::printf("%s\n", result.text().c_str());
  return result ? 1 : 0;
}
