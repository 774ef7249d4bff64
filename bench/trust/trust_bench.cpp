// Figures for the trust module, each beside the openssl command-line tool
// doing the same work:
//   checkSignature over a 256 MiB file   vs  openssl dgst -sha256 -verify
//   generateVMKeys                       vs  openssl genpkey RSA 2048
// Medians of several runs; the tool's times include its process start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <openssl/pem.h>

#include "platform/process.h"
#include "trust/signature.h"
#include "trust/testing/testpki.h"
#include "trust/vmkeys.h"

namespace {

using namespace kryvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The vector comes by value because sorting reorders it; the caller keeps its run order. An even
// count gives the mean of the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives 2.5.
// The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Wall time on the steady clock, which system clock changes do not move. What f returns is
// dropped, so callers pass results out through captured variables.
template <typename F>
double seconds(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void writeFile(const fs::path& p, const void* data, size_t n) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// Waits for the program to end and captures its output, which is printed only on failure.
bool run(const std::string& program, const std::vector<std::string>& args) {
  platform::CombinedOutput r = platform::runCombinedOutput(Context::background(), program, args, "");
  if (r.err) {
    std::fprintf(stderr, "%s failed: %s\n%s\n", program.c_str(), r.err.text().c_str(), r.output.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run, since median needs a value: an argument of 0, or text that atoi reads as 0,
  // becomes 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  // 256 << 20 is 268,435,456 bytes, a multiple of 8, so the fill loop below leaves no tail
  // unwritten.
  const size_t size = size_t{256} << 20;
  fs::path dir = fs::temp_directory_path() / fmt::format("kryvane-trust-bench-{}", std::random_device{}());
  fs::create_directories(dir);

  // 256 MiB of pseudo-random bytes, signed by a signer under an intermediate.
  std::vector<uint8_t> data(size);
  // The fixed seed gives the same data on every start of the program.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  trust::testing::PKI pki = trust::testing::newPKI();
  std::string sigFile = pki.signatureFile(view);
  // The same bytes are signed twice: sigFile is the form checkSignature takes, rawSig the bare
  // signature that openssl reads.
  Bytes rawSig = trust::testing::sign(pki.signerKey.get(), view);
  if (trust::loadMasterCertificate(pki.masterPEM())) {
    return 1;
  }
  writeFile(dir / "data", data.data(), data.size());
  writeFile(dir / "data.sig.bin", rawSig.data(), rawSig.size());
  {
    // The inner scope ends the BIO's life, so the key file is complete before openssl opens it.
    trust::ossl::BIOPtr bio(BIO_new_file((dir / "signer.pub").c_str(), "w"));
    PEM_write_bio_PUBKEY(bio.get(), pki.signerKey.get());
  }

  std::vector<double> ours;
  std::vector<double> tool;
  for (int i = 0; i < runs; ++i) {
    Error e;
    // This call works on data already in memory, while the openssl run also reads the file. Taking
    // turns within one loop spreads changes in machine load over both.
    ours.push_back(seconds([&] { e = trust::checkSignature(data, toBytes(sigFile)); }));
    if (e) {
      std::fprintf(stderr, "checkSignature: %s\n", e.text().c_str());
      return 1;
    }
    bool ok = true;
    tool.push_back(seconds([&] {
      ok = run("openssl", {"dgst", "-sha256", "-verify", (dir / "signer.pub").string(), "-signature",
                           (dir / "data.sig.bin").string(), (dir / "data").string()});
    }));
    if (!ok) {
      return 1;
    }
  }
  double o = median(ours);
  double t = median(tool);
  // Throughput is the 256 MiB divided by the median: 0.128 s would print 2000 MiB/s.
  std::printf("checkSignature 256 MiB            median %.3f s  (%.0f MiB/s), %d runs\n", o, 256 / o, runs);
  std::printf("openssl dgst -sha256 -verify      median %.3f s  (%.0f MiB/s)\n", t, 256 / t);
  std::printf("ratio ours/tool                   %.3f (goal <= 1.05)\n", o / t);

  std::vector<double> keys;
  std::vector<double> genpkey;
  // The search for primes makes key generation times vary widely, hence more runs: 7 becomes 15.
  // The count is odd, so the median is a measured time.
  const int keyRuns = runs * 2 + 1;
  for (int i = 0; i < keyRuns; ++i) {
    keys.push_back(seconds([&] {
      if (!trust::generateVMKeys()) {
        std::fprintf(stderr, "generateVMKeys failed\n");
      }
    }));
    genpkey.push_back(seconds([&] {
      run("openssl",
          {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", (dir / "key.pem").string()});
    }));
  }
  std::printf("generateVMKeys                    median %.1f ms, %d runs (min %.1f, max %.1f)\n", median(keys) * 1e3,
              keyRuns, *std::min_element(keys.begin(), keys.end()) * 1e3,
              *std::max_element(keys.begin(), keys.end()) * 1e3);
  std::printf("openssl genpkey RSA 2048          median %.1f ms (min %.1f, max %.1f)\n", median(genpkey) * 1e3,
              *std::min_element(genpkey.begin(), genpkey.end()) * 1e3,
              *std::max_element(genpkey.begin(), genpkey.end()) * 1e3);

  std::error_code ec;
  // With the error_code overload, a failed removal neither throws nor changes the exit code.
  fs::remove_all(dir, ec);
  return 0;
}
