// The service host: runs the supervisor run loop as the service, either
// under the service manager or, for `debug`, in the console, and stops it
// on a Stop or Shutdown request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/writer.h"
#include "supervisor/run.h"

namespace kryvane::app {

// Service states and controls, numbered as the service manager numbers them.
enum class State : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
enum class Cmd : uint32_t { Stop = 1, Interrogate = 4, Shutdown = 5 };
inline constexpr uint32_t AcceptStop = 1;
inline constexpr uint32_t AcceptShutdown = 4;

struct Status {
  State state = State::Stopped;
  uint32_t accepts = 0;
};

struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t eventType = 0;
  uint32_t eventData = 0;
  Status currentStatus;
};

// The handler's result: whether the exit code is service-specific, and it.
struct ExitCode {
  bool serviceSpecific = false;
  uint32_t code = 0;
};

// Control requests from the dispatcher to the handler. wake() lets a waiter
// return without a request (the run loop has ended).
class RequestQueue {
 public:
  void push(const ChangeRequest& r);
  void wake();
  // The next request, or nothing once woken.
  std::optional<ChangeRequest> wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;
  bool woken_ = false;
};

// Status reports from the handler; the dispatcher keeps the last one.
class StatusReports {
 public:
  virtual ~StatusReports() = default;
  virtual void report(const Status& s) = 0;
};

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

struct ServiceParams {
  std::string configDir;
  std::string logFile;
};
// Parses the start parameters (after the service name), `configdir` and
// `log`, with the flag forms of base/flags.h; the first non-flag ends them,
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
// carrying the last reported status. An exit code other than 0 becomes an
// error "exit status N".
Error runConsole(vmcService& service, const std::string& name);

// Runs the service `name` until it stops; `debug` runs it in the console.
void RunService(const std::string& name, bool debug, const supervisor::RunSettings& settings);

}  // namespace kryvane::app
