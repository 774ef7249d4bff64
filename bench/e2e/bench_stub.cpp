// Figures of the real program on the end-to-end stand:
//
//   bench_stub [memory|large|hostile-body|stop|service-stop|boot]...
//   (without arguments: memory, stop, service-stop, boot)
//
// memory: private dirty and resident memory of the program while it
//         supervises a controller of 64 MiB (after the cache settled), and
//         its peak since the start, the download included;
// large:  the same with a controller of 256 MiB;
// hostile-body: peak memory while the repository host sends a controller
//         1 MiB longer than the download limit (1 GiB), twice;
// stop:   time from Ctrl+C to the program's end in each phase ("dns": the
//         repository name waits for a DNS server that never answers);
// service-stop: on the service road (started as systemd starts it, with a
//         notification socket), time from SIGTERM to STOPPING=1 and to the
//         program's end, while a controller that honours its closed input
//         runs;
// boot:   time from start to the controller running, split by phase (from
//         the log's timestamps).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "stand.h"
#include "support/datagram.h"
#include "support/procstatus.h"
#include "support/tempdir.h"

namespace {

using kryvane::Clock;
using kryvane::e2e::Stand;
using kryvane::testsupport::procStatusKB;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kControllerPad = 64U << 20U;

std::map<std::string, long> smapsRollup(int pid) {
  std::map<std::string, long> kb;
  std::ifstream f(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string key;
    long value = 0;
    if (in >> key >> value && key.back() == ':') {
      key.pop_back();
      kb[key] = value;
    }
  }
  return kb;
}

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

// Resident and private dirty memory per mapping of the process, grouped by
// what backs it: a file (the executable, each library), the heap, thread
// stacks and arenas (anonymous), largest first.
void printMappings(int pid) {
  struct Sum {
    long rss = 0;
    long dirty = 0;
    int count = 0;
  };
  std::map<std::string, Sum> by;
  std::vector<std::pair<std::string, long>> anonymous;  // range and size of each, resident kB
  std::ifstream f(fmt::format("/proc/{}/smaps", pid));
  std::string name;
  std::string range;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first.back() != ':') {  // a mapping's header line: range perms offset dev inode [path]
      std::string perms, offset, dev, inode, path;
      in >> perms >> offset >> dev >> inode;
      std::getline(in >> std::ws, path);
      name = path.empty() ? "(anonymous: arenas, thread stacks, large blocks)" : path;
      range = first;
      range += " ";
      range += perms;
      by[name].count++;
      continue;
    }
    long kb = 0;
    in >> kb;
    if (first == "Rss:") {
      by[name].rss += kb;
      if (name.front() == '(' && kb >= 64) {
        anonymous.emplace_back(range, kb);
      }
    } else if (first == "Private_Dirty:") {
      by[name].dirty += kb;
    }
  }
  std::vector<std::pair<std::string, Sum>> rows(by.begin(), by.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
  for (size_t i = 0; i < rows.size() && i < 12; ++i) {
    std::cout << fmt::format("    {:7.2f} MiB resident, {:6.2f} MiB private dirty, {:3} mappings: {}\n",
                             mib(rows[i].second.rss), mib(rows[i].second.dirty), rows[i].second.count, rows[i].first);
  }
  std::cout << "  anonymous mappings with 64 KiB or more resident:";
  for (const auto& [r, kb] : anonymous) {
    std::cout << fmt::format(" [{} {} KiB]", r, kb);
  }
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) {
      std::cout << "\n  " << line;
    }
  }
  std::cout << "\n";
}

void memory(size_t pad) {
  Stand stand;
  stand.publishSite();
  stand.publishController("", "", pad);
  // Pages of files written moments ago (the freshly linked program among
  // them) count as dirty until written back; settle them first.
  ::sync();
  stand.startStub();
  if (!stand.waitStandin("start", 1, seconds(120))) {
    std::cerr << "memory: the controller did not start\n" << stand.output();
    return;
  }
  std::this_thread::sleep_for(seconds(3));
  auto kb = smapsRollup(stand.stubPid());
  std::cout << fmt::format(
      "memory with the stand-in controller + {} MiB running: private dirty {:.1f} MiB, resident {:.1f} MiB "
      "(shared clean {:.1f} MiB, private clean {:.1f} MiB)\n",
      pad >> 20U, mib(kb["Private_Dirty"]), mib(kb["Rss"]), mib(kb["Shared_Clean"]), mib(kb["Private_Clean"]));
  std::cout << fmt::format("  peak resident since the start (VmHWM, the download included): {:.1f} MiB\n",
                           mib(procStatusKB("VmHWM", stand.stubPid())));
  printMappings(stand.stubPid());
  stand.interruptStub();
  (void)stand.waitStub(seconds(30));
}

// A controller one MiB past the download limit: the repository host sends
// it whole, the stub must stop at the limit every time and keep its memory.
void hostileBody() {
  Stand stand;
  stand.publishSite();
  stand.publishController("", "", (size_t{1} << 30) + (size_t{1} << 20));
  stand.startStub();
  if (!stand.waitCount("exceeds", 2, seconds(300))) {
    std::cerr << "hostile-body: the stub did not refuse the body twice\n" << stand.output();
  } else {
    std::cout << fmt::format(
        "a 1 GiB + 1 MiB controller, refused twice at the limit: peak resident {:.1f} MiB, resident now "
        "{:.1f} MiB\n",
        mib(procStatusKB("VmHWM", stand.stubPid())), mib(procStatusKB("VmRSS", stand.stubPid())));
  }
  stand.interruptStub();
  (void)stand.waitStub(seconds(30));
}

struct Phase {
  const char* name;
  const char* waitFor;
};

double stopOnce(const Phase& p) {
  Stand stand;
  const std::string phase = p.name;
  if (phase != "configuration") {
    stand.publishSite();
  }
  if (phase == "registration") {
    stand.stopBackend();
  }
  if (phase != "download") {
    stand.publishController();
  }
  if (phase == "delay") {
    stand.writeLocalConfig("FIPSModeOff = true\n[registrationConfig]\ndelaySeconds = 600\n");
  }
  if (phase == "dns") {
    stand.silenceDNS();
  }
  stand.startStub();
  bool reached =
      phase == "running" ? stand.waitStandin("start", 1, seconds(60)) : stand.waitOutput(p.waitFor, seconds(60));
  if (!reached) {
    std::cerr << "stop: phase " << phase << " not reached\n" << stand.output();
    return -1;
  }
  if (phase == "dns") {
    std::this_thread::sleep_for(milliseconds(500));  // the look-up is under way
  }
  auto before = Clock::now();
  stand.interruptStub();
  auto exit = stand.waitStub(seconds(30));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
  return exit.has_value() ? ms : -1;
}

void stop() {
  const Phase phases[] = {
      {"configuration", "retrying in 5s"},
      {"dns", "getting config from"},
      {"key", "generating rsa key"},
      {"delay", "rsa public key converted to kryvane format"},
      {"registration", "failed to register with error"},
      {"download", "error retrieving and validating controller"},
      {"running", ""},
  };
  constexpr int runs = 5;
  for (const Phase& p : phases) {
    std::vector<double> ms;
    ms.reserve(runs);
    for (int i = 0; i < runs; ++i) {
      ms.push_back(stopOnce(p));
    }
    std::sort(ms.begin(), ms.end());
    std::cout << fmt::format("stop latency, phase {:<13} median {:7.1f} ms  max {:7.1f} ms  ({} runs)\n", p.name,
                             ms[ms.size() / 2], ms.back(), runs);
  }
}

void serviceStop() {
  constexpr int runs = 5;
  std::vector<double> toStopping, toEnd;
  for (int i = 0; i < runs; ++i) {
    kryvane::testsupport::TempDir sockets;
    kryvane::testsupport::DatagramSink notify(sockets.file("notify"));
    kryvane::testsupport::DatagramSink syslog(sockets.file("log"));
    Stand stand;
    stand.publishSite();
    stand.publishController();
    stand.startStub({"NOTIFY_SOCKET=" + notify.path(), "KRYVANE_SYSLOG_SOCKET=" + syslog.path()},
                    {"is", "auto-started"});
    if (!notify.receiveUntil("READY=1", seconds(60)) || !stand.waitStandin("start", 1, seconds(60))) {
      std::cerr << "service-stop: the controller did not start\n" << stand.output();
      return;
    }
    auto before = Clock::now();
    stand.signalStub("TERM");
    bool stopping = notify.receiveUntil("STOPPING=1", seconds(30)).has_value();
    auto atStopping = Clock::now();
    auto exit = stand.waitStub(seconds(30));
    auto atEnd = Clock::now();
    if (!stopping || !exit.has_value()) {
      std::cerr << "service-stop: no stop\n";
      return;
    }
    toStopping.push_back(std::chrono::duration<double, std::milli>(atStopping - before).count());
    toEnd.push_back(std::chrono::duration<double, std::milli>(atEnd - before).count());
  }
  for (auto* v : {&toStopping, &toEnd}) {
    std::sort(v->begin(), v->end());
  }
  std::cout << fmt::format("service stop, SIGTERM to STOPPING=1: median {:6.1f} ms  max {:6.1f} ms  ({} runs)\n",
                           toStopping[runs / 2], toStopping.back(), runs);
  std::cout << fmt::format("service stop, SIGTERM to the end:    median {:6.1f} ms  max {:6.1f} ms  ({} runs)\n",
                           toEnd[runs / 2], toEnd.back(), runs);
}

// Seconds since midnight of an RFC 3339 timestamp in a JSON log line.
double lineTime(const std::string& line) {
  size_t at = line.find("\"ts\":\"");
  if (at == std::string::npos) {
    return -1;
  }
  std::string ts = line.substr(at + 6, 40);
  int h = std::stoi(ts.substr(11, 2));
  int m = std::stoi(ts.substr(14, 2));
  double s = std::stod(ts.substr(17));
  return h * 3600.0 + m * 60.0 + s;
}

void boot() {
  // The markers that end each phase, in order, as the log shows them.
  const std::pair<const char*, const char*> marks[] = {
      {"start", "getting config from"},
      {"configuration", "fips mode is"},
      {"key", "rsa public key converted to kryvane format"},
      {"registration", "found repository"},
      {"download", "executing vm controller"},
      {"test", "redirecting vm controller output"},
  };
  constexpr int runs = 5;
  std::map<std::string, std::vector<double>> spans;
  for (int r = 0; r < runs; ++r) {
    Stand stand;
    stand.publishSite();
    stand.publishController();
    stand.startStub();
    if (!stand.waitStandin("start", 1, seconds(60))) {
      std::cerr << "boot: no controller\n" << stand.output();
      return;
    }
    std::string out = stand.output();
    std::vector<double> t;
    for (const auto& [name, text] : marks) {
      size_t at = out.find(text);
      size_t bol = out.rfind('\n', at);
      t.push_back(lineTime(out.substr(bol == std::string::npos ? 0 : bol + 1, 300)));
    }
    for (size_t i = 1; i < t.size(); ++i) {
      spans[marks[i].first].push_back((t[i] - t[i - 1]) * 1000);
    }
    spans["total (to the controller's start)"].push_back((t.back() - t.front()) * 1000);
    stand.interruptStub();
    (void)stand.waitStub(seconds(30));
  }
  for (auto& [name, v] : spans) {
    std::sort(v.begin(), v.end());
    std::cout << fmt::format("boot phase {:<34} median {:7.1f} ms  ({} runs)\n", name, v[v.size() / 2], runs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = kryvane::e2e::standUnavailable()) {
    std::cerr << "bench_stub: " << *why << "\n";
    return 0;
  }
  std::vector<std::string> what(argv + 1, argv + argc);
  if (what.empty()) {
    what = {"memory", "stop", "service-stop", "boot"};
  }
  for (const auto& w : what) {
    if (w == "memory") {
      memory(0);
      memory(kControllerPad);
    } else if (w == "large") {
      memory(size_t{256} << 20);
    } else if (w == "hostile-body") {
      hostileBody();
    } else if (w == "stop") {
      stop();
    } else if (w == "service-stop") {
      serviceStop();
    } else if (w == "boot") {
      boot();
    }
  }
  return 0;
}
