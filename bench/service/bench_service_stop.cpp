// Stop latency of the installed service: from the Stop control to the
// service manager reporting Stopped.
//
//   bench_service_stop [runs] [ms running before the stop]   (defaults: 10, 1000)
//
// A copy of the program (with the DLLs beside it) is installed under the
// service's own name, started, left running for a while (its run loop in
// whatever phase it reaches with no controller.toml beside it, which the
// end of the log shows), then stopped; the state is asked every 2 ms.
// Reported: median and max of the runs. The service and its event source
// are removed at the end.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "platform/servicecontrol.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace kryvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::ServiceState;

const std::string serviceName = "kryvane-vm-controller";

std::string command(const fs::path& exe, const std::string& cmd) {
  platform::CombinedOutput r = platform::runCombinedOutput(Context::background(), exe.string(), {cmd}, "");
  if (r.err) {
    return fmt::format("{} failed: {}\n{}", cmd, r.err.message(), r.output);
  }
  return "";
}

// The state, asked every `poll` until it is `want` or `limit` has passed.
bool waitFor(platform::ServiceHandle& s, ServiceState want, std::chrono::milliseconds poll,
             std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    auto st = s.query();
    if (st.ok() && st->state == want) {
      return true;
    }
    if (Clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(poll);
  }
}

// The last `n` lines of the file, each on a line of its own.
std::string lastLines(const fs::path& file, size_t n) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  std::string out;
  for (size_t i = lines.size() - std::min(n, lines.size()); i < lines.size(); ++i) {
    out += lines[i] + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const auto running = std::chrono::milliseconds(argc > 2 ? std::max(0, std::atoi(argv[2])) : 1000);

  testsupport::TempDir tmp;
  const fs::path& dir = tmp.path();
  const fs::path exe = testsupport::copyProgramWithDlls(KRYVANE_BINARY, KRYVANE_WINDOWS_DLLS, dir);
  if (std::string err = command(exe, "install"); !err.empty()) {
    fmt::print(stderr, "{}", err);
    return 1;
  }

  std::vector<double> ms;
  std::string failure;
  {
    auto m = platform::connectServiceManager();
    auto s = m.ok() ? (*m)->open(serviceName) : Result<std::unique_ptr<platform::ServiceHandle>>(m.error());
    if (!s.ok()) {
      failure = s.error().message();
    }
    for (int i = 0; failure.empty() && i < runs; ++i) {
      if (Error err = (*s)->start({"is", "manual-started"})) {
        failure = err.message();
        break;
      }
      if (!waitFor(**s, ServiceState::Running, 10ms, 20s)) {
        failure = "the service never reached Running";
        break;
      }
      std::this_thread::sleep_for(running);
      const auto start = Clock::now();
      auto st = (*s)->control(static_cast<uint32_t>(platform::ServiceCmd::Stop));
      if (!st.ok()) {
        failure = st.error().message();
        break;
      }
      if (!waitFor(**s, ServiceState::Stopped, 2ms, 30s)) {
        failure = "the service never stopped";
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  const std::string log = lastLines(dir / "controller.log", 8);
  std::string err = command(exe, "remove");
  if (!failure.empty() || !err.empty()) {
    fmt::print(stderr, "{}{}\n", err, failure);
    return 1;
  }

  std::sort(ms.begin(), ms.end());
  fmt::print("stop control to Stopped, {} runs after {} ms running: median {:.1f} ms, max {:.1f} ms\n", ms.size(),
             running.count(), ms[ms.size() / 2], ms.back());
  fmt::print("the last run's log ends:\n{}", log);
  return 0;
}
