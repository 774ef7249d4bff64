// The real program on the service road under a systemd-like manager: the
// test binds the notification socket and the syslog socket, starts the
// binary with NOTIFY_SOCKET set, and sends it SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "support/datagram.h"
#include "support/tempdir.h"

namespace kryvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::DatagramSink;

// One run of the binary as systemd would start it.
class ServiceProcess {
 public:
  // `out`, when given, receives the standard output and error.
  ServiceProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& out = "") {
    std::vector<std::string> argv{KRYVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    a.reserve(argv.size() + 1);
    for (auto& s : argv) {
      a.push_back(s.data());
    }
    a.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    envCopy.emplace_back("PATH=/usr/bin:/bin");
    std::vector<char*> e;
    e.reserve(envCopy.size() + 1);
    for (auto& s : envCopy) {
      e.push_back(s.data());
    }
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    if (!out.empty()) {
      ::posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    if (::posix_spawn(&pid_, KRYVANE_BINARY, &fa, nullptr, a.data(), e.data()) != 0) {
      pid_ = -1;
    }
    ::posix_spawn_file_actions_destroy(&fa);
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit status, or nothing when the process is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ServiceRoad : public ::testing::Test {
 protected:
  // The environment of a start: the manager's sockets, the SMBIOS tables,
  // and a repository host that refuses at once (through a proxy on a
  // closed loopback port), so the run loop waits for its site configuration.
  std::vector<std::string> env(const std::string& dmiDir = KRYVANE_SMBIOS_FIXTURE) const {
    return {"NOTIFY_SOCKET=" + notify_.path(), "KRYVANE_SYSLOG_SOCKET=" + syslog_.path(), "KRYVANE_DMI_DIR=" + dmiDir,
            "http_proxy=http://127.0.0.1:1", "TMPDIR=" + dir_.path().string()};
  }
  std::vector<std::string> startParams(const std::string& log) const {
    return {"-configdir", dir_.path().string(), "-log", log, "is", "auto-started"};
  }
  // Syslog messages until one holds `text`; the message part of it.
  std::optional<std::string> syslogLine(const std::string& text) {
    auto d = syslog_.receiveUntil(text, 10s);
    if (!d) {
      return std::nullopt;
    }
    return d->substr(d->find("]: ") + 3);
  }

  testsupport::TempDir dir_;
  DatagramSink notify_{dir_.file("notify")};
  DatagramSink syslog_{dir_.file("log")};
};

TEST_F(ServiceRoad, ReadyThenStoppingOnSigterm) {
  const fs::path log = dir_.path() / "controller.log";
  testsupport::writeFile(log, "the previous start's lines\n");
  ServiceProcess p(startParams(log.string()), env(), dir_.file("stdout"));
  ASSERT_TRUE(p.started());
  EXPECT_EQ(notify_.receive(10s), "STATUS=starting");
  EXPECT_EQ(notify_.receive(10s), "READY=1\nSTATUS=running");
  EXPECT_EQ(syslogLine("starting"), "starting kryvane-vm-controller service");
  // The run loop is at work: it logs its retries into the new log file.
  for (int i = 0; i < 500 && readFile(log).find("retrying in 5s") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(readFile(log).find("retrying in 5s"), std::string::npos) << readFile(log);

  p.signal(SIGTERM);
  EXPECT_EQ(notify_.receive(10s), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(notify_.receive(10s), "STATUS=stopped");
  EXPECT_EQ(p.wait(10s), 0);
  EXPECT_EQ(syslogLine("stopped"), "kryvane-vm-controller service stopped");

  std::string text = readFile(log);
  EXPECT_EQ(text.find("the previous start's lines"), std::string::npos) << "each start begins a new log";
  EXPECT_NE(text.find(R"("log_level":"Info")"), std::string::npos) << text;
}

TEST_F(ServiceRoad, RunLoopFailingAtOnceStopsTheServiceWithCodeZero) {
  const fs::path dmi = dir_.path() / "no-smbios";
  fs::create_directories(dmi);
  const fs::path log = dir_.path() / "controller.log";
  ServiceProcess p(startParams(log.string()), env(dmi.string()), dir_.file("stdout"));
  ASSERT_TRUE(p.started());
  EXPECT_EQ(notify_.receive(10s), "STATUS=starting");
  EXPECT_EQ(notify_.receive(10s), "READY=1\nSTATUS=running");
  EXPECT_EQ(notify_.receive(10s), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(notify_.receive(10s), "STATUS=stopped");
  EXPECT_EQ(p.wait(10s), 0);
  auto line = syslogLine("service stopping due to error");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("service stopping due to error: failed to retrieve system UUID: ", 0), 0U) << *line;
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U) << "a new log file is the owner's alone";
}

// Start parameters and log paths that must end the start with the
// service-specific exit code 1 and a message, never a service left
// starting.
TEST_F(ServiceRoad, BadStartsEndWithServiceSpecificCodeOne) {
  fs::create_directories(dir_.path() / "a-directory");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-configdir"}, "bad arguments to service kryvane-vm-controller: flag needs an argument: -configdir"},
      {{"-verbose", "is"}, "bad arguments to service kryvane-vm-controller: flag provided but not defined: -verbose"},
      {{"-help"}, "bad arguments to service kryvane-vm-controller: flag: help requested"},
      {{"---log=x"}, "bad arguments to service kryvane-vm-controller: bad flag syntax: ---log=x"},
      {{"-log", dir_.file("missing/controller.log")},
       "unable to open log file " + dir_.file("missing/controller.log") + ": "},
      {{"-log", dir_.file("a-directory")}, "unable to open log file " + dir_.file("a-directory") + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ServiceProcess p(c.args, env(), dir_.file("stdout"));
    ASSERT_TRUE(p.started());
    EXPECT_EQ(notify_.receive(10s), "STATUS=starting");
    EXPECT_EQ(notify_.receive(10s), "STATUS=stopped with service-specific exit code 1") << "never READY=1";
    EXPECT_EQ(p.wait(10s), 0);
    auto line = syslogLine(c.message.substr(0, 20));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind(c.message, 0), 0U) << *line;
    EXPECT_NE(syslogLine("service stopped"), std::nullopt);
  }
}

// Odd but valid start parameters: parsing stops at the first non-flag or
// after "--", and the service runs.
TEST_F(ServiceRoad, OddStartParametersThatStillStart) {
  const fs::path dmi = dir_.path() / "no-smbios";
  fs::create_directories(dmi);
  const std::string log = dir_.file("controller.log");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-log", log, "", "-verbose"},
        {"-log", log, "--", "-verbose"},
        {"--log=" + log, "-configdir=" + dir_.path().string(), "is", "auto-started"}}) {
    ServiceProcess p(args, env(dmi.string()), dir_.file("stdout"));
    ASSERT_TRUE(p.started());
    EXPECT_EQ(notify_.receive(10s), "STATUS=starting");
    EXPECT_EQ(notify_.receive(10s), "READY=1\nSTATUS=running") << args[2];
    EXPECT_EQ(notify_.receive(10s), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(notify_.receive(10s), "STATUS=stopped");
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_TRUE(fs::exists(log));
    fs::remove(log);
  }
}

TEST_F(ServiceRoad, ServiceCommandsNameTheUnitFile) {
  for (const char* cmd : {"install", "remove", "start", "stop"}) {
    // A console: no NOTIFY_SOCKET, so the arguments are a command.
    const std::string out = dir_.file("out");
    ServiceProcess p({cmd}, {"KRYVANE_SYSLOG_SOCKET=" + syslog_.path()}, out);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(10s), 0) << "failed service commands end with status 0";
    std::string text = readFile(out);
    EXPECT_NE(text.find(std::string(R"("log_level":"Error","data":"failed to )") + cmd +
                        " kryvane-vm-controller: this system has no service control manager to speak to: install "
                        "the systemd unit kryvane-vm-svc.service (packaging/kryvane-vm-svc.service)"),
              std::string::npos)
        << text;
  }
}

// The unit file keeps the promises the service road relies on.
TEST(UnitFile, NotifyTypeAndAStopTimeoutBeyondTheControllersGrace) {
  std::map<std::string, std::string> keys;
  std::map<std::string, std::string> sectionOf;
  std::ifstream in(fs::path(KRYVANE_PACKAGING_DIR) / "kryvane-vm-svc.service");
  ASSERT_TRUE(in);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line[0] == '[') {
      section = line;
      continue;
    }
    size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    keys[line.substr(0, eq)] = line.substr(eq + 1);
    sectionOf[line.substr(0, eq)] = section;
  }
  // The program comes back however it ended (a preregistered restart ends
  // it with status 0), at most so often.
  EXPECT_EQ(keys["Restart"], "always");
  EXPECT_EQ(keys["RestartSec"], "5");
  EXPECT_EQ(sectionOf["StartLimitIntervalSec"], "[Unit]") << "systemd reads the start-rate limit there";
  EXPECT_EQ(sectionOf["StartLimitBurst"], "[Unit]");
  EXPECT_GT(std::stoi(keys["StartLimitBurst"]), 0);
  EXPECT_GT(std::stoi(keys["StartLimitIntervalSec"]), 5 * std::stoi(keys["StartLimitBurst"]))
      << "a program failing at once on every start reaches the limit";
  EXPECT_EQ(keys["Type"], "notify");
  EXPECT_EQ(keys["NotifyAccess"], "main") << "the controller may not speak for the service";
  // The program by its absolute path, its start parameters (each flag with
  // an absolute path), then "is auto-started".
  std::vector<std::string> words;
  std::istringstream exec(keys["ExecStart"]);
  for (std::string w; exec >> w;) {
    words.push_back(w);
  }
  ASSERT_GE(words.size(), 3U) << keys["ExecStart"];
  EXPECT_TRUE(words.front().starts_with("/") && words.front().ends_with("/kryvane-vm-svc")) << keys["ExecStart"];
  EXPECT_TRUE(keys["ExecStart"].ends_with(" is auto-started")) << keys["ExecStart"];
  for (size_t i = 1; i + 2 < words.size(); i += 2) {
    EXPECT_TRUE(words[i] == "-configdir" || words[i] == "-log") << keys["ExecStart"];
    ASSERT_LT(i + 1, words.size() - 2) << "flag without a value: " << keys["ExecStart"];
    EXPECT_TRUE(words[i + 1].starts_with("/")) << keys["ExecStart"];
  }
  EXPECT_EQ(keys["KillMode"], "mixed") << "SIGTERM to the program alone: it stops the controller through its input";
  EXPECT_GT(std::stoi(keys["TimeoutStopSec"]), 15) << "longer than the controller's 15-second grace";
}

}  // namespace
}  // namespace kryvane::app
