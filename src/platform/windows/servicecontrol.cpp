// The Windows service control manager.
#include "platform/servicecontrol.h"

#include "platform/windows/servicecontrol.h"
#include "platform/windows/win.h"

#include "platform/cmdline.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace kryvane::platform {

namespace {

// Owns one manager or service handle and closes it exactly once on destruction; a null handle is
// skipped. Copying is deleted because two owners would close the same handle twice.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  [[nodiscard]] SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

}  // namespace

// The record handed to the system points into the steps vector, so steps must not grow or go away
// while actions is in use. Delays are stored in milliseconds but the reset period in seconds: a
// pause of 5 s becomes a Delay of 5000.
FailureActionsRecord::FailureActionsRecord(const RecoveryActions& r) {
  for (auto pause : r.restartAfter) {
    steps.push_back({SC_ACTION_RESTART, static_cast<DWORD>(std::chrono::milliseconds(pause).count())});
  }
  actions.dwResetPeriod = static_cast<DWORD>(r.resetAfter.count());
  actions.cActions = static_cast<DWORD>(steps.size());
  actions.lpsaActions = steps.empty() ? nullptr : steps.data();
  // When TRUE, the actions also run if the service reports itself stopped with a nonzero exit
  // code; otherwise they run only when its process ends without reporting a stop.
  flag.fFailureActionsOnNonCrashFailures = r.nonZeroExitCounts ? TRUE : FALSE;
}

namespace {

// The state is cast, not mapped, so the values of ServiceState must equal the system's SERVICE_*
// states: SERVICE_RUNNING, 4, becomes the enumerator with value 4.
ServiceStatus statusOf(const SERVICE_STATUS& st) {
  return ServiceStatus{static_cast<ServiceState>(st.dwCurrentState), st.dwControlsAccepted, st.dwWin32ExitCode,
                       st.dwServiceSpecificExitCode};
}

class WindowsService : public ServiceHandle {
 public:
  explicit WindowsService(SC_HANDLE h) : h_(h) {}

  // Deletion only marks the service. Its entry goes once the service has stopped and every open
  // handle to it is closed, including the one this object holds.
  Error remove() override {
    if (::DeleteService(h_.get()) == 0) {
      return win::systemError(::GetLastError());
    }
    return {};
  }

  Error start(const std::vector<std::string>& args) override {
    std::vector<std::wstring> wide;
    wide.reserve(args.size());
    for (const auto& a : args) {
      wide.push_back(win::widen(a));
    }
    // Pointers are taken only after wide is complete, since they refer to its strings; wide has to
    // outlive the StartServiceW call.
    std::vector<LPCWSTR> ptrs;
    for (const auto& w : wide) {
      ptrs.push_back(w.c_str());
    }
    if (::StartServiceW(h_.get(), static_cast<DWORD>(ptrs.size()), ptrs.empty() ? nullptr : ptrs.data()) == 0) {
      return win::systemError(::GetLastError());
    }
    return {};
  }

  // The status is the one reported as the control was handled, so after a stop request it may
  // still say stop pending; query() gives later states.
  Result<ServiceStatus> control(uint32_t cmd) override {
    SERVICE_STATUS st{};
    if (::ControlService(h_.get(), cmd, &st) == 0) {
      return win::systemError(::GetLastError());
    }
    return statusOf(st);
  }

  Result<ServiceStatus> query() override {
    SERVICE_STATUS st{};
    if (::QueryServiceStatus(h_.get(), &st) == 0) {
      return win::systemError(::GetLastError());
    }
    return statusOf(st);
  }

  // Two separate settings are written in turn. If the second fails, the first stays in force.
  Error setRecovery(const RecoveryActions& r) override {
    FailureActionsRecord rec(r);
    if (::ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &rec.actions) == 0) {
      return win::systemError(::GetLastError()).wrap("failure actions");
    }
    if (::ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &rec.flag) == 0) {
      return win::systemError(::GetLastError()).wrap("failure actions flag");
    }
    return {};
  }

  Result<RecoveryActions> recovery() override {
    // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
    // leaving the required size in needed.
    DWORD needed = 0;
    ::QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed < sizeof(SERVICE_FAILURE_ACTIONSW)) {
      return win::systemError(::GetLastError());
    }
    // 8-byte units: the record holds pointers.
    std::vector<uint64_t> buf((needed + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    if (::QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, reinterpret_cast<BYTE*>(buf.data()), needed,
                               &needed) == 0) {
      return win::systemError(::GetLastError());
    }
    // The action array lies in the same buffer, so buf must stay alive until the loop below is
    // done.
    const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
    RecoveryActions r;
    r.resetAfter = std::chrono::seconds(fa->dwResetPeriod);
    for (DWORD i = 0; i < fa->cActions && fa->lpsaActions != nullptr; ++i) {
      // Other action types are left out, and delays are cut to whole seconds: restart 1500 ms,
      // none, restart 60000 ms reads back as 1 s and 60 s.
      if (fa->lpsaActions[i].Type == SC_ACTION_RESTART) {
        r.restartAfter.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(fa->lpsaActions[i].Delay)));
      }
    }
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    if (::QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&flag),
                               sizeof flag, &needed) == 0) {
      return win::systemError(::GetLastError());
    }
    r.nonZeroExitCounts = flag.fFailureActionsOnNonCrashFailures != FALSE;
    return r;
  }

 private:
  ScHandle h_;
};

class WindowsManager : public ServiceManager {
 public:
  explicit WindowsManager(SC_HANDLE h) : h_(h) {}

  // Full access is requested here, so one handle serves every ServiceHandle method, and an account
  // without those rights fails at opening rather than later.
  Result<std::unique_ptr<ServiceHandle>> open(const std::string& name) override {
    SC_HANDLE s = ::OpenServiceW(h_.get(), win::widen(name).c_str(), SERVICE_ALL_ACCESS);
    if (s == nullptr) {
      return win::systemError(::GetLastError());
    }
    return std::unique_ptr<ServiceHandle>(std::make_unique<WindowsService>(s));
  }

  Result<std::unique_ptr<ServiceHandle>> create(const ServiceConfig& c) override {
    // The program's path quoted when it holds a blank, then the arguments:
    // the manager splits the binary path by the usual argument rules.
    std::wstring binaryPath = win::widen(windowsCommandLine(c.program, c.args));
    // The service is registered but not started: it starts on demand, in a process of its own, and
    // under LocalSystem because no account name is given.
    SC_HANDLE s =
        ::CreateServiceW(h_.get(), win::widen(c.name).c_str(), win::widen(c.displayName).c_str(), SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, binaryPath.c_str(),
                         nullptr, nullptr, nullptr, nullptr, nullptr);
    if (s == nullptr) {
      return win::systemError(::GetLastError());
    }
    return std::unique_ptr<ServiceHandle>(std::make_unique<WindowsService>(s));
  }

 private:
  ScHandle h_;
};

}  // namespace

// The two nulls select the local machine and its active service database. The returned manager
// owns the handle.
Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (h == nullptr) {
    return win::systemError(::GetLastError());
  }
  return std::unique_ptr<ServiceManager>(std::make_unique<WindowsManager>(h));
}

}  // namespace kryvane::platform
