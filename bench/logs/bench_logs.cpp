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
// the start until every byte is in the file (best of the runs), the ratio
// service/direct, and this process's CPU time (user + system) per MiB.
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logfile.h"
#include "logger/logger.h"
#include "platform/console.h"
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

Figures best(const testsupport::TempDir& dir, double mib, bool throughService, int runs) {
  Figures b;
  b.cpuMsPerMiB = 1e9;
  for (int i = 0; i < runs; ++i) {
    Figures f = runOnce(dir, mib, throughService);
    b.mibPerSec = std::max(b.mibPerSec, f.mibPerSec);
    b.cpuMsPerMiB = std::min(b.cpuMsPerMiB, f.cpuMsPerMiB);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  double mib = argc > 1 ? std::atof(argv[1]) : 128;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  testsupport::TempDir dir;
  fmt::print("{:<22} {:>12} {:>12} {:>8} {:>16}\n", "controller writes", "direct MiB/s", "service MiB/s", "ratio",
             "service CPU ms/MiB");
  for (bool buffered : {false, true}) {
    configure(dir, mib, buffered);
    Figures direct = best(dir, mib, false, runs);
    Figures service = best(dir, mib, true, runs);
    fmt::print("{:<22} {:>12.1f} {:>12.1f} {:>8.2f} {:>16.2f}\n",
               buffered ? "64 KiB buffered" : "one write per line", direct.mibPerSec, service.mibPerSec,
               service.mibPerSec / direct.mibPerSec, service.cpuMsPerMiB);
  }
  return 0;
}
