// Controller output into the log, through the service against direct.
//
//   bench_logs [MiB per run] [runs]     (defaults: 128, 3)
//
// The controller stand-in writes numbered lines of 100 bytes as fast as it
// can, either one write per line (as a logger without a buffer does) or
// through a 64 KiB buffer. "direct": its output handles are the log file
// itself (the file is handed to it). "service": its output is a pipe that
// this process reads into the log (whole lines, in order with its own
// lines, rotated at 10 MiB with 5 old files). Reported per mode: MiB/s from
// the start until every byte is in the file (best and median of the runs),
// the ratios service/direct, and this process's CPU time (user + system)
// per MiB (median).
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logfile.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/process.h"
#include "supervisor/runner.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace kryvane;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Figures {
  double mibPerSec = 0;
  double cpuMsPerMiB = 0;
};

void configure(const testsupport::TempDir& dir, double mib, bool buffered) {
  nlohmann::json settings = {
      {"runs", {{{"readConfig", false}, {"floodMiB", mib}, {"floodBuffered", buffered}, {"exitAfterFlood", true}}}}};
  std::string path = dir.file("standin.json");
  testsupport::writeFile(path, settings.dump());
  ::setenv("KRYVANE_STANDIN_CONFIG", path.c_str(), 1);
}

Figures runOnce(const testsupport::TempDir& dir, double mib, bool throughService) {
  std::string log = dir.file("controller.log");
  for (int i = 0; i <= 5; ++i) {
    fs::remove(i == 0 ? log : logger::rotatedLogFile(log, i));
  }
  std::shared_ptr<Writer> file;
  if (throughService) {
    file = *logger::openLogFile(log, logger::LogFileLimits{});
    logger::instance().AddOutput(file, logger::LogLevel::Trace, 0);
  } else {
    file = *platform::openFileWriter(log, platform::OpenMode::Truncate, 0600);
  }
  platform::ProcessSpec spec;
  spec.program = KRYVANE_STANDIN;
  spec.stdoutTo = throughService ? supervisor::controllerOutput(file) : file;
  spec.stderrTo = spec.stdoutTo;
  auto process = std::make_shared<platform::Process>(std::move(spec));
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  auto out = supervisor::runController(Context::background(), process, "");
  logger::instance().Close();  // every line in the file
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  if (out.result != supervisor::execResult::execResultClean) {
    fmt::print(stderr, "controller run failed: {}\n", out.err.text());
    std::exit(1);
  }
  return Figures{mib / secs, cpu * 1000 / mib};
}

// Every run of each way, sorted: the ways take turns, so that the
// machine's background work (the system writing dirty pages out) falls on
// both alike.
struct Runs {
  std::vector<double> mibPerSec;
  std::vector<double> cpuMsPerMiB;
  [[nodiscard]] double best() const { return mibPerSec.back(); }
  [[nodiscard]] double median() const { return mibPerSec[mibPerSec.size() / 2]; }
  [[nodiscard]] double medianCPU() const { return cpuMsPerMiB[cpuMsPerMiB.size() / 2]; }
};

std::pair<Runs, Runs> measure(const testsupport::TempDir& dir, double mib, int runs) {
  Runs r[2];
  for (int i = 0; i < runs; ++i) {
    for (int way = 0; way < 2; ++way) {
      Figures f = runOnce(dir, mib, way == 1);
      r[way].mibPerSec.push_back(f.mibPerSec);
      r[way].cpuMsPerMiB.push_back(f.cpuMsPerMiB);
    }
  }
  for (auto& w : r) {
    std::sort(w.mibPerSec.begin(), w.mibPerSec.end());
    std::sort(w.cpuMsPerMiB.begin(), w.cpuMsPerMiB.end());
  }
  return {r[0], r[1]};
}

}  // namespace

int main(int argc, char** argv) {
  double mib = argc > 1 ? std::atof(argv[1]) : 128;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  testsupport::TempDir dir;
  fmt::print("{:<20} {:>22} {:>22} {:>12} {:>12}\n", "controller writes", "direct MiB/s best/med",
             "service MiB/s best/med", "ratio b/m", "CPU ms/MiB");
  for (bool buffered : {false, true}) {
    configure(dir, mib, buffered);
    auto [direct, service] = measure(dir, mib, std::max(runs, 1));
    fmt::print("{:<20} {:>13.1f} {:>8.1f} {:>13.1f} {:>8.1f} {:>7.2f} {:>4.2f} {:>12.2f}\n",
               buffered ? "64 KiB buffered" : "one write per line", direct.best(), direct.median(), service.best(),
               service.median(), service.best() / direct.best(), service.median() / direct.median(),
               service.medianCPU());
  }
  return 0;
}
