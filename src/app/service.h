// The service host: runs the supervisor run loop as the service, either
// under the service manager or, for `debug`, in the console, and stops it
// on a Stop or Shutdown request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/writer.h"
#include "platform/servicehost.h"
#include "supervisor/run.h"

namespace kryvane::app {

// The service manager's states, controls, requests and reports.
using State = platform::ServiceState;
using Cmd = platform::ServiceCmd;
using Status = platform::ServiceStatus;
using ChangeRequest = platform::ServiceRequest;
using RequestQueue = platform::ServiceRequests;
using StatusReports = platform::ServiceReports;
using ExitCode = platform::ServiceExit;
using platform::AcceptShutdown;
using platform::AcceptStop;

// Where messages about the service itself go: the system's event log, or
// the console in `debug`.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Info(uint32_t id, const std::string& msg) = 0;
  virtual void Warning(uint32_t id, const std::string& msg) = 0;
  virtual void Error(uint32_t id, const std::string& msg) = 0;
  virtual void Close() = 0;
};
// One line per message on `out`: "<name>.<kind>(<id>): <message>".
std::unique_ptr<EventSink> newConsoleLog(std::string name, std::shared_ptr<Writer> out);
// The system's event log under the source `name` (the Windows Application
// log; syslog on Linux).
Result<std::unique_ptr<EventSink>> openEventSink(const std::string& name);

struct ServiceParams {
  std::string configDir;
  std::string logFile;
  // The log file's size limit in MiB before it is rotated; 0: unbounded.
  uint64_t logSizeMiB = defaultLogSizeMiB;
  static constexpr uint64_t defaultLogSizeMiB = 10;
  static constexpr uint64_t maxLogSizeMiB = uint64_t{1} << 20U;  // 1 TiB
};
// Parses the start parameters (after the service name), `configdir`,
// `log` and `logsize`, with the flag forms of base/flags.h; the first non-flag ends them,
// and -h or -help ask for help (errHelp()).
Result<ServiceParams> parseServiceParams(const std::vector<std::string>& args, ServiceParams defaults);

class vmcService {
 public:
  vmcService(bool debug, EventSink& elog, supervisor::RunSettings settings)
      : debug_(debug), elog_(elog), settings_(std::move(settings)) {}

  // The service handler: `args` are the service name and its start
  // parameters.
  ExitCode Execute(const std::vector<std::string>& args, RequestQueue& requests, StatusReports& reports);

 private:
  bool debug_;
  EventSink& elog_;
  supervisor::RunSettings settings_;
};

// The console runner: every console control event becomes a Stop request
// carrying the last reported status. Ends with the run loop's lines written
// and the line "NAME service stopped" in `elog`, or "NAME service failed:
// ERR" (an exit code other than 0 is the error "exit status N"); only then
// does it let a close, log-off or shutdown event end the process.
void runConsole(vmcService& service, const std::string& name, EventSink& elog);

// Runs the service `name` until it stops; `debug` runs it in the console.
// `processArgs` are the program's arguments (argument 0 first); where the
// service manager has no start parameters of its own (Linux) they are the
// start parameters.
void RunService(const std::string& name, bool debug, const supervisor::RunSettings& settings,
                const std::vector<std::string>& processArgs = {});

}  // namespace kryvane::app
