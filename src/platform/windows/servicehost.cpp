// The service road under the Windows service control manager.
#include "platform/servicehost.h"

#include "platform/windows/win.h"

#include <memory>

namespace kryvane::platform {

namespace {

// What the dispatcher's callbacks work with. ServiceMain receives no
// context of its own, so the one running dispatch is reachable through
// `active`: a process hosts one service dispatcher at a time.
struct Dispatch {
  std::wstring name;
  const ServiceHandler* handler = nullptr;
  ServiceRequests requests;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::mutex mu;
  ServiceStatus last;
  DWORD checkPoint = 0;
};
Dispatch* active = nullptr;

void setStatus(Dispatch& d, const ServiceStatus& s) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(s.state);
  // The accepted controls use the manager's own bit values.
  st.dwControlsAccepted = s.accepts;
  st.dwWin32ExitCode = s.win32ExitCode;
  st.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
  std::lock_guard<std::mutex> lock(d.mu);
  d.last = s;
  bool pending = s.state == ServiceState::StartPending || s.state == ServiceState::StopPending;
  st.dwCheckPoint = pending ? ++d.checkPoint : 0;
  // A stop waits for the controller's grace; the manager is told to allow for it.
  st.dwWaitHint = pending ? 20000 : 0;
  (void)::SetServiceStatus(d.statusHandle, &st);
}

class Reports : public ServiceReports {
 public:
  explicit Reports(Dispatch& d) : d_(d) {}
  void report(const ServiceStatus& s) override { setStatus(d_, s); }

 private:
  Dispatch& d_;
};

DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  ServiceStatus current;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    current = d->last;
  }
  // Event data is a pointer for the controls that carry one; the request
  // keeps its low bits only, as a number to log.
  auto data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(eventData));
  d->requests.push(ServiceRequest{control, eventType, data, current});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *active;
  d.statusHandle = ::RegisterServiceCtrlHandlerExW(d.name.c_str(), controlHandler, &d);
  if (d.statusHandle == nullptr) {
    return;  // the manager gives the service no voice: it times out the start
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) {
    args.push_back(win::narrow(argv[i]));
  }
  if (args.empty()) {
    args.push_back(win::narrow(d.name));
  }
  Reports reports(d);
  ServiceExit exit = (*d.handler)(args, d.requests, reports);
  ServiceStatus stopped{ServiceState::Stopped, 0, exit.code, 0};
  if (exit.serviceSpecific) {
    stopped.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    stopped.serviceSpecificExitCode = exit.code;
  }
  setStatus(d, stopped);
}

}  // namespace

Error runServiceDispatcher(const std::string& name, const std::vector<std::string>& /*processArgs*/,
                           const ServiceHandler& handler) {
  auto d = std::make_unique<Dispatch>();
  d->name = win::widen(name);
  d->handler = &handler;
  active = d.get();
  SERVICE_TABLE_ENTRYW table[] = {{d->name.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has reported Stopped.
  BOOL ok = ::StartServiceCtrlDispatcherW(table);
  DWORD code = ::GetLastError();
  active = nullptr;
  if (ok == 0) {
    return win::systemError(code);
  }
  return {};
}

}  // namespace kryvane::platform
