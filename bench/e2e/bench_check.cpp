// Figures of the check command on a healthy local stand (root only): the
// whole program's time for `check -json` with FIPS on (one key generation),
// and the split per check, measured in this process inside the VM's network
// namespace with the same environment the program builds.
//
//   bench_check [runs]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "selfcheck/engine.h"
#include "selfcheck/stubchecks/command.h"
#include "stand.h"
#include "support/tempdir.h"
#include "trust/fips.h"
#include "trust/signature.h"

namespace {

using kryvane::Clock;
using kryvane::e2e::Stand;
namespace sc = kryvane::selfcheck::stubchecks;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (auto why = kryvane::e2e::standUnavailable()) {
    std::cerr << *why << "\n";
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 5;
  Stand stand;
  stand.publishSite();
  stand.publishController();
  stand.installFIPS();
  const std::string dir = stand.installDir().string();
  const std::vector<std::string> env = {"OPENSSL_CONF=" + dir + "/openssl.cnf",
                                        "OPENSSL_MODULES=" + dir + "/lib64/ossl-modules"};

  // The whole program, FIPS on (provider load and one key generation) and
  // off: the difference is the FIPS probe.
  auto whole = [&](const std::string& config) {
    stand.writeLocalConfig(config);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      auto r = stand.runProgram({"check", "-json"}, env);
      times.push_back(ms(Clock::now() - start));
      if (i == 0 && r.exitCode > 1) std::cerr << "check reports failures:\n" << r.out << r.err;
    }
    std::sort(times.begin(), times.end());
    fmt::print(
        "check -json, whole program (ip netns exec included), {}, {} runs: median {:.1f} ms, min {:.1f} ms, "
        "max {:.1f} ms\n",
        config.find("FIPSModeOff") == std::string::npos ? "FIPS on" : "FIPS off", runs, times[times.size() / 2],
        times.front(), times.back());
  };
  whole("controllerRelease = \"\"\n");
  whole("FIPSModeOff = true\n");

  // The split: this process joins the VM's namespace and runs each check
  // as the engine does. The repository is named by its address here (the
  // program resolves the compiled-in name through the namespace's hosts file);
  // FIPS is off (see above for its cost).
  (void)kryvane::trust::loadMasterCertificate(kryvane::testsupport::readFile(KRYVANE_DEV_PKI "/master.pem"));
  int fd = ::open(("/run/netns/" + stand.namespaceName()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::cerr << "cannot join the VM's namespace\n";
    return 1;
  }
  ::close(fd);
  const kryvane::Context ctx = kryvane::Context::background();
  sc::checkEnv e = sc::defaultCheckEnv(ctx, dir, stand.vmAddress());
  e.BinaryPath = dir + "/kryvane-vm-svc";
  sc::stubCheck check(e, sc::BuildFacts{"0.0.0", "bench", "now", "mingw64"});
  double total = 0;
  for (const auto& c : check.checks()) {
    auto start = Clock::now();
    auto results = kryvane::selfcheck::runOne(ctx, c, std::chrono::seconds(5));
    double t = ms(Clock::now() - start);
    total += t;
    std::string statuses;
    for (const auto& r : results) statuses += r.Status.substr(0, 1);
    fmt::print("  {:<22} {:8.1f} ms  {}\n", c.ID, t, statuses);
    for (const auto& r : results) {
      if (r.Status == "fail") fmt::print("      fail: {}: {}\n", r.Title, r.Message);
    }
  }
  fmt::print("  {:<22} {:8.1f} ms\n", "sum", total);
  return 0;
}
