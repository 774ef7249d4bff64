// The real program against a real service control manager (Wine's, in the
// Windows stage): install, start, Interrogate, stop and remove, with the
// messages an administrator reads. The program is installed from a
// directory whose name holds a blank, with the OpenSSL libraries beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/servicecontrol.h"
#include "base/context.h"
#include "platform/process.h"
#include "platform/servicecontrol.h"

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
    exe_ = dir_ / "kryvane-vm-svc.exe";
    fs::copy_file(KRYVANE_BINARY, exe_);
    for (const auto& e : fs::directory_iterator(KRYVANE_WINDOWS_DLLS)) {
      if (e.path().extension() == ".dll") {
        fs::copy_file(e.path(), dir_ / e.path().filename());
      }
    }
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
  EXPECT_EQ(out.find("log_level"), std::string::npos) << out;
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
  {
    std::ofstream(dir_ / "controller.log", std::ios::app) << "a line of the previous start\n";
  }
  command("start");
  ASSERT_TRUE(waitState(ServiceState::Running, 20s));
  command("stop");
  EXPECT_EQ(readFile(dir_ / "controller.log").find("a line of the previous start"), std::string::npos);
}

}  // namespace
}  // namespace kryvane::app
