// The check's configuration diagnostics on a controller.toml of N keys that
// the controller does not know (the worst case: every key gets a finding
// with a line and a suggestion): reading and decoding the file as the
// check's set-up does, then the findings of config.parse. The time must
// grow about linearly with N; 200,000 keys (some 3 MB) in well under a
// second.
#include <benchmark/benchmark.h>

#include <string>

#include "selfcheck/stubchecks/stubcheck.h"
#include "support/tempdir.h"

namespace {

namespace sc = kryvane::selfcheck::stubchecks;

std::string manyKeys(int64_t n) {
  std::string s = "FIPSModeOff = true\n";
  s.reserve(static_cast<size_t>(n) * 20);
  for (int64_t i = 0; i < n; ++i) s += "unknownKey" + std::to_string(i) + " = 1\n";
  return s;
}

void BM_ConfigDiagnostics(benchmark::State& state) {
  kryvane::testsupport::TempDir dir;
  kryvane::testsupport::writeFile(dir.path() / "controller.toml", manyKeys(state.range(0)));
  sc::checkEnv env;
  env.ConfigDir = dir.path().string();
  size_t findings = 0;
  for (auto _ : state) {
    sc::stubCheck check(env, sc::BuildFacts{});
    auto results = check.checkConfigFiles(kryvane::Context::background());
    findings = results.size();
    benchmark::DoNotOptimize(results);
  }
  state.counters["findings"] = static_cast<double>(findings);
  state.SetComplexityN(state.range(0));
}
// The two parts apart: reading and decoding (twice: the service's record
// and the controller's), then the findings alone.
void BM_ConfigDecode(benchmark::State& state) {
  kryvane::testsupport::TempDir dir;
  kryvane::testsupport::writeFile(dir.path() / "controller.toml", manyKeys(state.range(0)));
  sc::checkEnv env;
  env.ConfigDir = dir.path().string();
  for (auto _ : state) {
    sc::stubCheck check(env, sc::BuildFacts{});
    benchmark::DoNotOptimize(check.files());
  }
}
BENCHMARK(BM_ConfigDecode)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_ConfigFindings(benchmark::State& state) {
  kryvane::testsupport::TempDir dir;
  kryvane::testsupport::writeFile(dir.path() / "controller.toml", manyKeys(state.range(0)));
  sc::checkEnv env;
  env.ConfigDir = dir.path().string();
  sc::stubCheck check(env, sc::BuildFacts{});
  for (auto _ : state) {
    auto results = check.checkConfigFiles(kryvane::Context::background());
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_ConfigFindings)->Arg(200000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ConfigDiagnostics)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
