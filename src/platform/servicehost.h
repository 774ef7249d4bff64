// The service host's side of the system's service manager: the states a
// service reports, the control requests it receives, and the dispatcher
// that runs a service handler under the manager.
//
// Windows: StartServiceCtrlDispatcherW; the control handler turns Stop,
// Shutdown, Interrogate (and any other control) into requests, and each
// status report is a SetServiceStatus. Linux: the service manager is
// systemd; status reports become notifications (notify.h: READY=1 at
// Running, STOPPING=1 at StopPending, STATUS= lines), SIGTERM and SIGINT
// are Stop requests, and the start parameters are the process's own
// arguments after the program name.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kryvane::platform {

// States and controls numbered as the Windows service manager numbers them.
enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
enum class ServiceCmd : uint32_t { Stop = 1, Interrogate = 4, Shutdown = 5 };
inline constexpr uint32_t AcceptStop = 1;
inline constexpr uint32_t AcceptShutdown = 4;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = 0;  // the controls accepted, AcceptStop | AcceptShutdown
  // What a stopped service ended with, as the manager reports it (queries
  // only): a system error code, or 1066 and a service-specific code.
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
};

// One control request, with the status last reported when it came.
struct ServiceRequest {
  uint32_t cmd = 0;
  uint32_t eventType = 0;
  uint32_t eventData = 0;
  ServiceStatus currentStatus;
};

// The handler's result: whether the exit code is service-specific, and it.
struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t code = 0;
};

// Control requests from the dispatcher to the handler. wake() lets a waiter
// return without a request (the handler's own work has ended).
class ServiceRequests {
 public:
  void push(const ServiceRequest& r);
  void wake();
  // The next request, or nothing once woken and no request is left.
  std::optional<ServiceRequest> wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceRequest> queue_;
  bool woken_ = false;
};

// Status reports from the handler to the dispatcher.
class ServiceReports {
 public:
  virtual ~ServiceReports() = default;
  virtual void report(const ServiceStatus& s) = 0;
};

// The service handler: the arguments are the service name and its start
// parameters.
using ServiceHandler = std::function<ServiceExit(const std::vector<std::string>& args, ServiceRequests& requests,
                                                 ServiceReports& reports)>;

// Runs `handler` as the service `name` until it returns, then reports
// Stopped with its exit code. `processArgs` are the process's arguments
// (argument 0 first): Windows takes the start parameters from the service
// manager instead; Linux passes those after argument 0. Fails when the
// process was not started by the service manager (Windows: error 1063).
Error runServiceDispatcher(const std::string& name, const std::vector<std::string>& processArgs,
                           const ServiceHandler& handler);

}  // namespace kryvane::platform
