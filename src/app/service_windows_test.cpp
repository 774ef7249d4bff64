// The real program against a real service control manager (Wine's, in the
// Windows stage): install, start, Interrogate, stop and remove, with the
// messages an administrator reads. The program is installed from a
// directory whose name holds a blank, with the OpenSSL libraries beside it.
// A started service reaches a controller: nginx serves the signed site
// configuration and a signed test controller, the reference backend
// runs in this process, and the program copy's repository host is a
// loopback address of its own.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// Needs windows.h first.
#include <tlhelp32.h>

#include "app/servicecontrol.h"
#include "base/context.h"
#include "devbackend.h"
#include "platform/process.h"
#include "platform/servicecontrol.h"
#include "support/nginx.h"
#include "support/tempdir.h"
#include "trust/testing/testpki.h"

namespace kryvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;

constexpr const char* name = "kryvane-vm-controller";
constexpr const char* serviceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\kryvane-vm-controller";
constexpr const char* sourceKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kryvane-vm-controller";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

platform::CombinedOutput run(const std::string& program, const std::vector<std::string>& args) {
  return platform::runCombinedOutput(Context::background(), program, args, "");
}

// A value of a registry key as reg.exe shows it ("REG_DWORD    0x1"), or
// empty when the key or value is missing.
std::string regValue(const std::string& key, const std::string& value) {
  platform::CombinedOutput r = run("reg", {"query", key, "/v", value});
  if (r.err) {
    return "";
  }
  size_t at = r.output.find(value);
  if (at == std::string::npos) {
    return "";
  }
  std::string line = r.output.substr(at + value.size(), r.output.find('\n', at) - at - value.size());
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  size_t start = line.find_first_not_of(' ');
  return start == std::string::npos ? "" : line.substr(start);
}

bool keyExists(const std::string& key) { return !run("reg", {"query", key}).err; }

class WindowsService : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / "Kryvane VM Controller test";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = testsupport::copyProgramWithDlls(KRYVANE_BINARY, KRYVANE_WINDOWS_DLLS, dir_);
    cleanUp();
  }
  void TearDown() override {
    cleanUp();
    std::error_code ec;
    fs::remove_all(dir_, ec);  // a service process still exiting may hold the program for a moment
  }
  // Whatever an earlier failure left: the service and its event source.
  void cleanUp() {
    if (serviceState() != ServiceState::Stopped) {
      (void)ControlService(name, platform::ServiceCmd::Stop, ServiceState::Stopped);
    }
    (void)RemoveService(name);
    (void)run("reg", {"delete", sourceKey, "/f"});
  }

  // The program's own command; its console output (the JSON log lines).
  std::string command(const std::string& cmd) {
    platform::CombinedOutput r = run(exe_.string(), {cmd});
    EXPECT_FALSE(r.err) << cmd << ": " << r.err << "\n" << r.output;
    return r.output;
  }

  static std::optional<ServiceState> stateOrNothing() {
    auto m = platform::connectServiceManager();
    if (!m.ok()) {
      return std::nullopt;
    }
    auto s = (*m)->open(name);
    if (!s.ok()) {
      return std::nullopt;
    }
    auto st = (*s)->query();
    if (!st.ok()) {
      return std::nullopt;
    }
    return st->state;
  }
  static ServiceState serviceState() { return stateOrNothing().value_or(ServiceState::Stopped); }
  static platform::ServiceStatus status() {
    auto m = platform::connectServiceManager();
    EXPECT_TRUE(m.ok());
    auto s = (*m)->open(name);
    EXPECT_TRUE(s.ok()) << s.error();
    auto st = (*s)->query();
    EXPECT_TRUE(st.ok());
    return *st;
  }
  static bool waitState(ServiceState want, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (serviceState() != want) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  fs::path dir_;
  fs::path exe_;
};

TEST_F(WindowsService, InstallStartInterrogateStopRemove) {
  std::string out = command("install");
  // At most the warning of a service manager that keeps no recovery actions (Wine's).
  EXPECT_EQ(out.find("\"log_level\":\"Error\""), std::string::npos) << out;
  ASSERT_TRUE(stateOrNothing().has_value()) << "the service is in the service manager";
  // The program's path holds blanks: quoted, then the two arguments.
  std::string imagePath = regValue(serviceKey, "ImagePath");
  EXPECT_TRUE(imagePath.ends_with("\\Kryvane VM Controller test\\kryvane-vm-svc.exe\" is auto-started")) << imagePath;
  EXPECT_TRUE(imagePath.find("REG_EXPAND_SZ") == 0 || imagePath.find("REG_SZ") == 0) << imagePath;
  EXPECT_EQ(regValue(serviceKey, "Start"), "REG_DWORD    0x3");
  EXPECT_EQ(regValue(serviceKey, "ErrorControl"), "REG_DWORD    0x0");
  EXPECT_EQ(regValue(serviceKey, "Type"), "REG_DWORD    0x10");
  EXPECT_EQ(regValue(sourceKey, "CustomSource"), "REG_DWORD    0x1");
  EXPECT_EQ(regValue(sourceKey, "EventMessageFile"), "REG_EXPAND_SZ    %SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ(regValue(sourceKey, "TypesSupported"), "REG_DWORD    0x7");

  out = command("install");
  EXPECT_NE(out.find("failed to install kryvane-vm-controller: service kryvane-vm-controller already exists"),
            std::string::npos)
      << out;

  out = command("start");
  EXPECT_EQ(out.find("log_level"), std::string::npos) << out;
  ASSERT_TRUE(waitState(ServiceState::Running, 20s)) << "state " << static_cast<uint32_t>(serviceState());

  // Interrogate is answered with the current state.
  {
    auto m = platform::connectServiceManager();
    ASSERT_TRUE(m.ok()) << m.error();
    auto s = (*m)->open(name);
    ASSERT_TRUE(s.ok()) << s.error();
    auto st = (*s)->control(static_cast<uint32_t>(platform::ServiceCmd::Interrogate));
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(st->state, ServiceState::Running);
    EXPECT_EQ(st->accepts, platform::AcceptStop | platform::AcceptShutdown);
  }

  out = command("stop");
  EXPECT_EQ(out.find("log_level"), std::string::npos) << "stop returns once the service is stopped\n" << out;
  EXPECT_EQ(serviceState(), ServiceState::Stopped);
  EXPECT_EQ(status().win32ExitCode, 0U);
  // The run loop wrote its lines into the log file beside the program.
  EXPECT_NE(readFile(dir_ / "controller.log").find("\"log_level\""), std::string::npos);

  out = command("stop");
  EXPECT_NE(out.find("failed to stop kryvane-vm-controller: could not send control=1: "), std::string::npos) << out;

  out = command("remove");
  EXPECT_EQ(out.find("log_level"), std::string::npos) << out;
  EXPECT_FALSE(stateOrNothing().has_value());
  EXPECT_FALSE(keyExists(sourceKey)) << "the event source goes with the service";

  out = command("remove");
  EXPECT_NE(out.find("failed to remove kryvane-vm-controller: service kryvane-vm-controller is not installed"),
            std::string::npos)
      << out;
}

// The service comes back after a crash, a kill or an exit without a stop
// (a preregistered restart): the recovery actions as the service manager
// reports them. The start type and error control stay as installed.
TEST_F(WindowsService, InstallSetsTheRecoveryActions) {
  platform::CombinedOutput install = run(exe_.string(), {"install"});
  ASSERT_FALSE(install.err) << install.output;
  auto m = platform::connectServiceManager();
  ASSERT_TRUE(m.ok()) << m.error();
  auto s = (*m)->open(name);
  ASSERT_TRUE(s.ok()) << "installed even where the recovery actions are refused: " << s.error();
  EXPECT_EQ(regValue(serviceKey, "Start"), "REG_DWORD    0x3");
  EXPECT_EQ(regValue(serviceKey, "ErrorControl"), "REG_DWORD    0x0");
  auto r = (*s)->recovery();
  if (!r.ok()) {
    // Wine 8 keeps no recovery actions (SERVICE_CONFIG_FAILURE_ACTIONS is
    // accepted and dropped, the flag's level is unknown): the installation
    // says so and goes on. The records are tested in the platform's tests.
    EXPECT_NE(install.output.find("failed to set the recovery actions of service kryvane-vm-controller: "),
              std::string::npos)
        << install.output;
    command("remove");
    GTEST_SKIP() << "the service manager reports no recovery actions: " << r.error();
  }
  EXPECT_EQ(r->restartAfter, (std::vector<std::chrono::seconds>{5s, 30s, 60s}));
  EXPECT_EQ(r->resetAfter, std::chrono::hours(24));
  EXPECT_TRUE(r->nonZeroExitCounts) << "a stop with a non-zero exit code counts as a failure";
  command("remove");
}

// The check command reads the service from the same service manager: not
// installed is a failure; installed but stopped and started on demand are
// warnings; the installed program is the one checked, so no binary warning.
TEST_F(WindowsService, CheckReportsTheServiceAsTheServiceManagerHasIt) {
  auto serviceChecks = [&] {
    platform::CombinedOutput r = run(exe_.string(), {"check", "-json", "-timeout", "5s"});
    // The start-up library registration may log a line before the report.
    size_t start = r.output.find('{');
    nlohmann::json report =
        nlohmann::json::parse(start == std::string::npos ? std::string() : r.output.substr(start), nullptr, false);
    std::map<std::string, nlohmann::json> found;
    if (report.is_object()) {
      for (const auto& c : report.value("checks", nlohmann::json::array())) {
        std::string id = c.value("id", "");
        if (id.starts_with("system.service")) found[id] = c;
      }
    }
    EXPECT_FALSE(found.empty()) << r.output;
    return found;
  };

  auto before = serviceChecks();
  ASSERT_EQ(before.count("system.service"), 1U);
  EXPECT_EQ(before["system.service"].value("status", ""), "fail");
  EXPECT_EQ(before["system.service"].value("message", ""), "is not installed");

  command("install");
  auto after = serviceChecks();
  ASSERT_EQ(after.count("system.service"), 1U);
  EXPECT_EQ(after["system.service"].value("status", ""), "warn") << after["system.service"].dump();
  EXPECT_TRUE(after["system.service"].value("message", "").starts_with("is not running"))
      << after["system.service"].dump();
  ASSERT_EQ(after.count("system.service-start"), 1U);
  EXPECT_EQ(after["system.service-start"].value("status", ""), "warn");
  EXPECT_EQ(after.count("system.service-binary"), 0U) << after["system.service-binary"].dump();
}

TEST_F(WindowsService, LeftOverEventSourceKeyUndoesTheInstall) {
  ASSERT_FALSE(run("reg", {"add", sourceKey, "/f"}).err);
  std::string out = command("install");
  EXPECT_NE(out.find("failed to install kryvane-vm-controller: setupeventlogsource() failed: "
                     "system\\\\currentcontrolset\\\\services\\\\eventlog\\\\application\\\\kryvane-vm-controller "
                     "registry key already exists"),
            std::string::npos)
      << out;
  EXPECT_FALSE(stateOrNothing().has_value()) << "no service is left behind";
}

TEST_F(WindowsService, StartParameterWithoutValueEndsWithServiceSpecificCode) {
  command("install");
  auto m = platform::connectServiceManager();
  ASSERT_TRUE(m.ok()) << m.error();
  auto s = (*m)->open(name);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_FALSE((*s)->start({"-configdir"}));
  // The start never reaches Running, and the service does not stay in
  // StartPending.
  ASSERT_TRUE(waitState(ServiceState::Stopped, 20s));
  platform::ServiceStatus st = status();
  EXPECT_EQ(st.win32ExitCode, 1066U) << "ERROR_SERVICE_SPECIFIC_ERROR";
  EXPECT_EQ(st.serviceSpecificExitCode, 1U);
}

TEST_F(WindowsService, EverySecondStartBeginsANewLog) {
  command("install");
  command("start");
  ASSERT_TRUE(waitState(ServiceState::Running, 20s));
  command("stop");
  ASSERT_EQ(serviceState(), ServiceState::Stopped);
  { std::ofstream(dir_ / "controller.log", std::ios::app) << "a line of the previous start\n"; }
  command("start");
  ASSERT_TRUE(waitState(ServiceState::Running, 20s));
  command("stop");
  EXPECT_EQ(readFile(dir_ / "controller.log").find("a line of the previous start"), std::string::npos);
}

// The program copy asks this address for the repository: the build's host
// name resolves nowhere here, and the service manager's processes take no
// environment from the test. The text has the host name's length so that
// the copy's built-in text can be overwritten in place.
std::optional<std::pair<std::string, int>> repoAddressFor(const std::string& host) {
  const std::string ip = "127.0.77.1";
  const size_t digits = host.size() - std::min(host.size(), ip.size() + 1);
  if (digits < 4 || digits > 5) {
    return std::nullopt;
  }
  const int port = digits == 4 ? 4080 : 40080;
  return std::make_pair(ip, port);
}

// Replaces every `from` in the file with `to` (same length); the count.
int patchFile(const fs::path& p, const std::string& from, const std::string& to) {
  std::string bytes = readFile(p);
  int n = 0;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    ++n;
  }
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  return n;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The signature file of `data` made with the build's development signer
// (the master certificate built into the program is its root).
std::string signatureFile(const std::string& data) {
  const std::string keyPEM = readFile(fs::path(KRYVANE_DEV_PKI) / "signer.key");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())),
                                                &BIO_free);
  trust::ossl::PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ADD_FAILURE() << "the development signer key does not load";
    return "";
  }
  return trust::testing::pemBlock("SIGNATURE", trust::testing::sign(key.get(), data)) +
         readFile(fs::path(KRYVANE_DEV_PKI) / "chain.pem");
}

class WindowsServiceWithController : public WindowsService {
 protected:
  // The private folders of runs, in the places a service's temporary
  // folder may be.
  static std::set<std::string> privateFolders() {
    std::set<std::string> found;
    const char* systemRoot = std::getenv("SystemRoot");
    if (systemRoot == nullptr) return found;
    for (const fs::path& dir :
         {fs::path(systemRoot), fs::path(systemRoot) / "Temp", fs::path(systemRoot) / "SystemTemp"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().filename().string().starts_with("kryvane-vmc")) found.insert(e.path().string());
      }
    }
    return found;
  }
  // How many processes named controller.exe run now.
  static int runningControllers() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "CreateToolhelp32Snapshot: " << ::GetLastError();
      return -1;
    }
    int n = 0;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = ::Process32FirstW(snap, &pe); ok != 0; ok = ::Process32NextW(snap, &pe)) {
      if (::_wcsicmp(pe.szExeFile, L"controller.exe") == 0) ++n;
    }
    ::CloseHandle(snap);
    return n;
  }
  void SetUp() override {
    WindowsService::SetUp();
    auto addr = repoAddressFor(KRYVANE_REPO_HOST);
    if (!addr) {
      GTEST_SKIP() << "no loopback address of the length of the repository host " << KRYVANE_REPO_HOST;
    }
    const std::string repoHost = addr->first + ":" + std::to_string(addr->second);
    ASSERT_GE(patchFile(exe_, KRYVANE_REPO_HOST, repoHost), 1) << "the program holds its repository host";

    ASSERT_TRUE(backend_.start());
    testsupport::NginxOptions o;
    o.root = repo_.path().string();
    o.listenAddress = addr->first;
    o.port = addr->second;
    nginx_ = std::make_unique<testsupport::Nginx>(o);
    // Every address of the machine is in the site's network.
    publish("config.toml", "host = \"" + backend_.hostPort() + "\"\nnoTLS = true\nnetwork = \"0.0.0.0/0\"\n");
    std::ofstream(dir_ / "controller.toml") << "FIPSModeOff = true\n";
  }
  void TearDown() override {
    WindowsService::TearDown();
    nginx_.reset();
    backend_.stop();
  }

  void publish(const std::string& rel, const std::string& data) {
    testsupport::writeFile(repo_.path() / rel, data);
    testsupport::writeFile(repo_.path() / (rel + ".sig"), signatureFile(data));
  }
  // The test controller as the repository's controller: "ordinary"; a
  // "stubborn" one keeps running once its input is closed; one that
  // "hangs" never answers --version.
  void publishController(const std::string& behaviour) {
    std::string bytes = readFile(KRYVANE_TEST_CONTROLLER);
    const std::string from = "kryvane-test-controller-behaviour=ordinary";
    const std::string to = "kryvane-test-controller-behaviour=" + behaviour;
    ASSERT_LE(to.size(), from.size());
    size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << "the test controller holds its behaviour text";
    bytes.replace(at, from.size(), to + std::string(from.size() - to.size(), '\0'));
    publish(std::string("amd64/windows/") + KRYVANE_VARIANT + "/controller.exe", bytes);
  }
  std::string log() const { return lower(readFile(dir_ / "controller.log")); }
  // Waits until the log holds `text` (lower case).
  bool waitLog(const std::string& text, std::chrono::seconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  devbackend::Server backend_{devbackend::Options{}};
  testsupport::TempDir repo_;
  std::unique_ptr<testsupport::Nginx> nginx_;
};

TEST_F(WindowsServiceWithController, StartRunsTheControllerAndStopClosesItsInput) {
  publishController("ordinary");
  command("install");
  command("start");
  ASSERT_TRUE(waitState(ServiceState::Running, 20s));
  // The controller says so on its output, which the service logs.
  ASSERT_TRUE(waitLog("test-controller: started", 90s)) << "the controller runs\n" << log();

  std::string out = command("stop");
  EXPECT_EQ(out.find("log_level"), std::string::npos) << "stop returns once the service is stopped\n" << out;
  EXPECT_EQ(serviceState(), ServiceState::Stopped);
  EXPECT_EQ(status().win32ExitCode, 0U);
  std::string text = log();
  EXPECT_NE(text.find("test-controller: input closed after "), std::string::npos)
      << "the controller read its configuration to the closed end of its input\n"
      << text;
  EXPECT_EQ(text.find("input closed after 0 bytes"), std::string::npos) << "it got its configuration\n" << text;
  EXPECT_EQ(text.find("killing"), std::string::npos) << "it ended by itself\n" << text;
}

TEST_F(WindowsServiceWithController, StopOfAServiceWhoseControllerStaysOnTimesOutAndTheServiceEndsLater) {
  publishController("stubborn");
  const std::set<std::string> before = privateFolders();
  command("install");
  command("start");
  ASSERT_TRUE(waitState(ServiceState::Running, 20s));
  ASSERT_TRUE(waitLog("test-controller: started", 90s)) << "the controller runs\n" << log();

  platform::CombinedOutput r = run(exe_.string(), {"stop"});
  EXPECT_NE(r.output.find("timeout waiting for service to go to state=1"), std::string::npos) << r.output;
  EXPECT_TRUE(waitLog("test-controller: staying on", 10s)) << log();
  // The service kills the controller after its grace and stops.
  EXPECT_TRUE(waitState(ServiceState::Stopped, 120s)) << "state " << static_cast<uint32_t>(serviceState()) << "\n"
                                                      << log();
  EXPECT_NE(log().find("did not stop gracefully"), std::string::npos) << log();
  // It ended by itself: the kill reached the controller only.
  EXPECT_EQ(status().win32ExitCode, 0U);
  EXPECT_EQ(runningControllers(), 0);
  EXPECT_EQ(privateFolders(), before) << "the run's private folder is removed";
}

// A stop while the controller's --version test never answers: the test
// program is killed after the grace period and the service ends normally.
TEST_F(WindowsServiceWithController, StopDuringAVersionTestThatNeverEndsKillsItAndTheServiceEnds) {
  publishController("hangs");
  const std::set<std::string> before = privateFolders();
  command("install");
  command("start");
  ASSERT_TRUE(waitState(ServiceState::Running, 20s));
  ASSERT_TRUE(waitLog("executing vm controller", 90s)) << "the version test runs\n" << log();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (runningControllers() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(runningControllers(), 1) << log();

  (void)run(exe_.string(), {"stop"});
  EXPECT_TRUE(waitState(ServiceState::Stopped, 120s)) << "state " << static_cast<uint32_t>(serviceState()) << "\n"
                                                      << log();
  EXPECT_EQ(status().win32ExitCode, 0U);
  EXPECT_NE(log().find("did not stop gracefully"), std::string::npos) << log();
  EXPECT_EQ(log().find("test-controller: started"), std::string::npos) << "no run followed the test\n" << log();
  EXPECT_EQ(runningControllers(), 0);
  EXPECT_EQ(privateFolders(), before) << "the run's private folder is removed";
}

// A "restart" message kills the running controller; the service stays up,
// asks the repository host again (a 304: the same file), starts the
// controller again with a fresh configuration, and stops as usual.
TEST_F(WindowsServiceWithController, RestartMessageRunsTheControllerAgainAndTheServiceStaysUp) {
  publishController("ordinary");
  const std::set<std::string> before = privateFolders();
  command("install");
  command("start");
  ASSERT_TRUE(waitState(ServiceState::Running, 20s));
  ASSERT_TRUE(waitLog("test-controller: started", 90s)) << "the controller runs\n" << log();
  ASSERT_GT(privateFolders().size(), before.size()) << "the running service has its private folder";
  std::vector<nlohmann::json> regs = backend_.registrations();
  ASSERT_EQ(regs.size(), 1U);
  const std::string uuid = regs[0].value("id", "");
  ASSERT_FALSE(uuid.empty()) << regs[0].dump();

  backend_.queueMessage(uuid, {{"messageType", "restart"}});
  ASSERT_TRUE(waitLog("vm message received: type: restart", 40s)) << log();
  // The poll pause, the kill, the pause between runs and a second start.
  auto startedTwice = [this] {
    std::string text = log();
    size_t first = text.find("test-controller: started");
    return first != std::string::npos && text.find("test-controller: started", first + 1) != std::string::npos;
  };
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!startedTwice() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(startedTwice()) << "the controller runs again; service state " << static_cast<uint32_t>(serviceState())
                              << "\n"
                              << log();
  EXPECT_EQ(serviceState(), ServiceState::Running);

  // The controller's file was asked for twice; the second answer a 304.
  std::vector<std::string> controllerRequests;
  for (const std::string& line : nginx_->accessLog()) {
    if (line.find("/controller.exe ") != std::string::npos) controllerRequests.push_back(line);
  }
  ASSERT_EQ(controllerRequests.size(), 2U) << ::testing::PrintToString(nginx_->accessLog());
  EXPECT_NE(controllerRequests[0].find(" 200 "), std::string::npos) << controllerRequests[0];
  EXPECT_NE(controllerRequests[1].find(" 304 "), std::string::npos) << controllerRequests[1];

  std::string out = command("stop");
  EXPECT_EQ(out.find("log_level"), std::string::npos) << "stop returns once the service is stopped\n" << out;
  EXPECT_EQ(serviceState(), ServiceState::Stopped);
  EXPECT_EQ(status().win32ExitCode, 0U);
  std::string text = log();
  size_t second = text.rfind("test-controller: started");
  EXPECT_NE(text.find("test-controller: input closed after ", second), std::string::npos)
      << "the second controller read its configuration to the closed end of its input\n"
      << text;
  EXPECT_EQ(privateFolders(), before) << "the run's private folder is removed";
}

TEST_F(WindowsServiceWithController, RunLoopFailureEndsTheServiceNormally) {
  publishController("ordinary");
  // The run loop gets its site configuration, then fails at once on the
  // local configuration it cannot read.
  std::ofstream(dir_ / "controller.toml", std::ios::trunc) << "FIPSModeOff = = true\n";
  command("install");
  command("start");
  // The service ends by itself, with no failure for the service manager
  // (the reason goes to the event log).
  ASSERT_TRUE(waitState(ServiceState::Stopped, 60s)) << "state " << static_cast<uint32_t>(serviceState()) << "\n"
                                                     << log();
  platform::ServiceStatus st = status();
  EXPECT_EQ(st.win32ExitCode, 0U);
  EXPECT_EQ(st.serviceSpecificExitCode, 0U);
  EXPECT_NE(log().find("config.toml"), std::string::npos) << "the site configuration was fetched\n" << log();
  EXPECT_EQ(log().find("test-controller"), std::string::npos) << "no controller ran\n" << log();
}

// The service's process id, as the service manager knows it (0: none).
DWORD serviceProcessId() {
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (m == nullptr) return 0;
  SC_HANDLE s = ::OpenServiceW(m, L"kryvane-vm-controller", SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  BOOL ok = s != nullptr &&
            ::QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed);
  if (s != nullptr) ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);
  return ok ? st.dwProcessId : 0;
}

// The service killed hard (TerminateProcess: none of its code runs) while a
// controller that ignores its closed input runs: the controller is gone
// within a second, so a new start cannot run a second one beside it.
TEST_F(WindowsServiceWithController, HardKilledServiceTakesItsControllerAlong) {
  publishController("stubborn");
  command("install");
  command("start");
  ASSERT_TRUE(waitState(ServiceState::Running, 20s));
  ASSERT_TRUE(waitLog("test-controller: started", 90s)) << "the controller runs\n" << log();
  ASSERT_EQ(runningControllers(), 1);
  DWORD pid = serviceProcessId();
  ASSERT_NE(pid, 0U);
  HANDLE service = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(service, nullptr) << ::GetLastError();
  ASSERT_NE(::TerminateProcess(service, 1), 0) << ::GetLastError();
  EXPECT_EQ(::WaitForSingleObject(service, 10000), WAIT_OBJECT_0);
  ::CloseHandle(service);
  auto until = std::chrono::steady_clock::now() + 1s;
  while (runningControllers() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(runningControllers(), 0) << "the controller outlived the service\n" << log();
}

}  // namespace
}  // namespace kryvane::app
