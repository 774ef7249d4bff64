// The Windows service control manager.
#include "platform/servicecontrol.h"

#include "platform/windows/win.h"

#include "platform/cmdline.h"

namespace kryvane::platform {

namespace {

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

ServiceStatus statusOf(const SERVICE_STATUS& st) {
  return ServiceStatus{static_cast<ServiceState>(st.dwCurrentState), st.dwControlsAccepted, st.dwWin32ExitCode,
                       st.dwServiceSpecificExitCode};
}

class WindowsService : public ServiceHandle {
 public:
  explicit WindowsService(SC_HANDLE h) : h_(h) {}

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
    std::vector<LPCWSTR> ptrs;
    for (const auto& w : wide) {
      ptrs.push_back(w.c_str());
    }
    if (::StartServiceW(h_.get(), static_cast<DWORD>(ptrs.size()), ptrs.empty() ? nullptr : ptrs.data()) == 0) {
      return win::systemError(::GetLastError());
    }
    return {};
  }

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

 private:
  ScHandle h_;
};

class WindowsManager : public ServiceManager {
 public:
  explicit WindowsManager(SC_HANDLE h) : h_(h) {}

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
    SC_HANDLE s = ::CreateServiceW(h_.get(), win::widen(c.name).c_str(), win::widen(c.displayName).c_str(),
                                   SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_IGNORE, binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
    if (s == nullptr) {
      return win::systemError(::GetLastError());
    }
    return std::unique_ptr<ServiceHandle>(std::make_unique<WindowsService>(s));
  }

 private:
  ScHandle h_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (h == nullptr) {
    return win::systemError(::GetLastError());
  }
  return std::unique_ptr<ServiceManager>(std::make_unique<WindowsManager>(h));
}

}  // namespace kryvane::platform
