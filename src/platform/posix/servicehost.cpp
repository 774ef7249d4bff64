// The service road under systemd: status reports become notifications,
// SIGTERM (systemctl stop, shutdown) and SIGINT become Stop requests.
#include <fmt/format.h>

#include "platform/consolecontrol.h"
#include "platform/notify.h"
#include "platform/servicehost.h"

namespace kryvane::platform {

namespace {

std::string notification(const ServiceStatus& s) {
  switch (s.state) {
    case ServiceState::StartPending: return "STATUS=starting";
    case ServiceState::Running: return "READY=1\nSTATUS=running";
    case ServiceState::StopPending: return "STOPPING=1\nSTATUS=stopping";
    case ServiceState::Stopped: return "STATUS=stopped";
  }
  return fmt::format("STATUS=state {}", static_cast<uint32_t>(s.state));
}

class NotifyReports : public ServiceReports {
 public:
  void report(const ServiceStatus& s) override {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = s;
    // A lost notification cannot be reported to anyone but the manager
    // that did not get it; systemd's own time-outs cover it.
    (void)notifyServiceManager(notification(s));
  }
  ServiceStatus last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  ServiceStatus last_;
};

}  // namespace

Error runServiceDispatcher(const std::string& name, const std::vector<std::string>& processArgs,
                           const ServiceHandler& handler) {
  std::vector<std::string> args{name};
  if (processArgs.size() > 1) {
    args.insert(args.end(), processArgs.begin() + 1, processArgs.end());
  }
  ServiceRequests requests;
  NotifyReports reports;
  auto watcher = watchConsoleControl([&](ConsoleEvent e) {
    if (e == ConsoleEvent::Close) {
      return;  // SIGHUP: a service has no terminal to lose
    }
    requests.push(ServiceRequest{static_cast<uint32_t>(ServiceCmd::Stop), 0, 0, reports.last()});
  });
  if (!watcher.ok()) {
    return watcher.error();
  }
  ServiceExit exit = handler(args, requests, reports);
  watcher->reset();  // no signal may reach the queues once they go
  std::string stopped = "STATUS=stopped";
  if (exit.serviceSpecific) {
    stopped += fmt::format(" with service-specific exit code {}", exit.code);
  } else if (exit.code != 0) {
    stopped += fmt::format(" with exit code {}", exit.code);
  }
  (void)notifyServiceManager(stopped);
  return {};
}

}  // namespace kryvane::platform
