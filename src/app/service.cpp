/*
 * Runs the supervisor loop as a service, either under the service manager or in the foreground on
 * a console. Both roads end in vmcService::Execute, which parses the flags, opens the log file,
 * starts supervisor::Run on a thread of its own and waits on the request queue until a stop
 * arrives or the loop ends by itself. The roads differ in the EventSink that takes the messages
 * and in who feeds the queue and receives the status reports. The thread works on Execute's local
 * variables, so it must be joined before Execute returns.
 */
#include "app/service.h"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/flags.h"
#include "logger/logfile.h"
#include "logger/logger.h"
#include "platform/console.h"
#include "platform/consolecontrol.h"
#include "platform/eventlog.h"
#include "platform/priority.h"
#include "platform/process.h"

namespace kryvane::app {

namespace {

// Shared by all messages sent to an EventSink here; they are told apart by severity and text
// alone.
constexpr uint32_t eventID = 1;
// Rotated log files kept beside the log.
constexpr int logFileCount = 5;
// Where the program lives when its own path cannot be found.
constexpr const char* fallbackDir = "C:\\Program Files\\Kryvane";

// Writes one line per message, such as "svc.info(1): starting svc service" for the name svc. The
// writer is shared, so Close leaves it open for its other users.
class ConsoleLog : public EventSink {
 public:
  ConsoleLog(std::string name, std::shared_ptr<Writer> out) : name_(std::move(name)), out_(std::move(out)) {}
  void Info(uint32_t id, const std::string& msg) override { line("info", id, msg); }
  void Warning(uint32_t id, const std::string& msg) override { line("warn", id, msg); }
  void Error(uint32_t id, const std::string& msg) override { line("error", id, msg); }
  void Close() override {}

 private:
  void line(const char* kind, uint32_t id, const std::string& msg) {
    (void)out_->write(fmt::format("{}.{}({}): {}\n", name_, kind, id, msg));
  }
  std::string name_;
  std::shared_ptr<Writer> out_;
};

class SystemLog : public EventSink {
 public:
  explicit SystemLog(std::unique_ptr<platform::EventLog> log) : log_(std::move(log)) {}
  // A message the system log refused has nowhere better to go.
  void Info(uint32_t id, const std::string& msg) override { (void)log_->info(id, msg); }
  void Warning(uint32_t id, const std::string& msg) override { (void)log_->warning(id, msg); }
  void Error(uint32_t id, const std::string& msg) override { (void)log_->error(id, msg); }
  // Releases the log handle. The other methods use it unchecked, so no message may follow Close.
  void Close() override { log_.reset(); }

 private:
  std::unique_ptr<platform::EventLog> log_;
};

// Keeps only the newest status, for runConsole, where no service manager receives the reports. The
// mutex lets the console watcher's callback read it while Execute reports.
class LastStatus : public StatusReports {
 public:
  void report(const Status& s) override {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = s;
  }
  Status last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  Status last_;
};

// The doubled braces print as single ones: command 200 with zero event fields, state 4 and accepts
// 5 gives "{200 0 0 {4 5}}".
std::string requestText(const ChangeRequest& r) {
  return fmt::format("{{{} {} {} {{{} {}}}}}", r.cmd, r.eventType, r.eventData,
                     static_cast<uint32_t>(r.currentStatus.state), r.currentStatus.accepts);
}

}  // namespace

std::unique_ptr<EventSink> newConsoleLog(std::string name, std::shared_ptr<Writer> out) {
  return std::make_unique<ConsoleLog>(std::move(name), std::move(out));
}

Result<std::unique_ptr<EventSink>> openEventSink(const std::string& name) {
  auto log = platform::openEventLog(name);
  if (!log.ok()) {
    return log.error();
  }
  return std::unique_ptr<EventSink>(std::make_unique<SystemLog>(std::move(*log)));
}

namespace {

// A whole number of MiB, decimal, up to ServiceParams::maxLogSizeMiB.
Error parseLogSize(std::string_view text, uint64_t& out) {
  // Signs, spaces and an empty text are refused here, so the loop below sees digits only.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return Error("not a whole number");
  }
  uint64_t v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so a long number is refused at the first prefix above the limit
    // instead of growing on. Leading zeros are harmless: "007" gives 7.
    if (v > ServiceParams::maxLogSizeMiB) {
      return Error("value out of range");
    }
  }
  // Written only on success; a refused text leaves the caller's value as it was.
  out = v;
  return {};
}

}  // namespace

// params arrives as a copy holding the defaults, and the flags write straight into it, so a flag
// that is not given keeps its default. On an error the half-filled copy is dropped.
Result<ServiceParams> parseServiceParams(const std::vector<std::string>& args, ServiceParams params) {
  FlagSet flags("service");
  flags.String(&params.configDir, "configdir", params.configDir, "directory to search for local configuration file");
  flags.String(&params.logFile, "log", params.logFile, "file in which to write log entries");
  flags.Var(FlagSet::Value{[&params](std::string_view v) { return parseLogSize(v, params.logSizeMiB); }, "uint",
                           std::to_string(params.logSizeMiB), "0"},
            "logsize", "size in MiB at which the log file is rotated (0: never)");
  if (Error err = flags.parse(args)) {
    return err;
  }
  return params;  // what follows the flags ("is", "manual-started") is ignored
}

// args[0] is the service name and the rest are flags. Bad flags or a log file that cannot be
// opened end it with code 1 before the thread exists, so those returns have nothing to join.
ExitCode vmcService::Execute(const std::vector<std::string>& args, RequestQueue& requests, StatusReports& reports) {
  reports.report(Status{State::StartPending, 0});
  const std::string name = args.empty() ? std::string() : args[0];

  std::string exeDir = fallbackDir;
  if (Result<std::string> exe = platform::executablePath(); exe.ok()) {
    exeDir = std::filesystem::path(*exe).parent_path().string();
  } else {
    elog_.Warning(eventID, fmt::format("{}: unable to determine executable location: {}", name, exe.error()));
  }
  // In debug mode the default log file is empty, which means none is opened unless the log flag
  // names one.
  ServiceParams defaults{exeDir, debug_ ? std::string() : (std::filesystem::path(exeDir) / "controller.log").string()};
  std::vector<std::string> params(args.empty() ? args.end() : args.begin() + 1, args.end());
  Result<ServiceParams> flags = parseServiceParams(params, defaults);
  if (!flags.ok()) {
    elog_.Error(eventID, fmt::format("bad arguments to service {}: {}", name, flags.error()));
    return ExitCode{true, 1};
  }

  ContextWithCancel run = withCancel(Context::background());
  std::shared_ptr<Writer> logFile;
  if (!flags->logFile.empty()) {
    // Emptied at every start; rotated files of earlier runs stay.
    auto f = logger::openLogFile(
        flags->logFile, logger::LogFileLimits{static_cast<int64_t>(flags->logSizeMiB << 20U), logFileCount}, 0600);
    if (!f.ok()) {
      elog_.Error(eventID, fmt::format("unable to open log file {}: {}", flags->logFile, f.error()));
      run.cancel();
      return ExitCode{true, 1};
    }
    logFile = *f;
  }

  Error runErr;
  // The lambda captures by reference, so runErr, run, logFile and flags must outlive the thread.
  // Both ways out of the loop below join it.
  std::thread runner([&] {
    runErr = supervisor::Run(run.ctx, logFile, "", flags->configDir, settings_);
    requests.wake();  // publishes runErr: the waiter reads it after wait() returns
  });
  reports.report(Status{State::Running, AcceptStop | AcceptShutdown});
  (void)platform::raiseProcessPriority();  // a service at normal priority still works

  bool stopRequested = false;
  for (;;) {
    std::optional<ChangeRequest> req = requests.wait();
    // An empty result is the runner's wake: supervisor::Run has returned without being asked to
    // stop.
    if (!req) {
      runner.join();
      if (runErr) {
        elog_.Error(eventID, fmt::format("service stopping due to error: {}", runErr));
      }
      break;
    }
    if (req->cmd == static_cast<uint32_t>(Cmd::Interrogate)) {
      // Answers with the status carried by the request itself, not one kept here.
      reports.report(req->currentStatus);
      continue;
    }
    if (req->cmd == static_cast<uint32_t>(Cmd::Stop) || req->cmd == static_cast<uint32_t>(Cmd::Shutdown)) {
      stopRequested = true;
      break;
    }
    // An unknown request is only logged; the service keeps running and waits for the next one.
    elog_.Error(eventID, fmt::format("unexpected control request #{}", requestText(*req)));
  }
  reports.report(Status{State::StopPending, 0});
  // On the other way out the thread is already joined, and joining it twice would throw.
  if (stopRequested) {
    run.cancel();
    runner.join();
  }
  logFile.reset();
  run.cancel();
  return ExitCode{false, 0};
}

// Plays the service manager's part: a console event becomes a Stop request, and Execute gets only
// the name, so every parameter keeps its default. Without a watcher nothing could request that
// stop, so the service is not run at all.
void runConsole(vmcService& service, const std::string& name, EventSink& elog) {
  RequestQueue requests;
  LastStatus reports;
  auto watcher = platform::watchConsoleControl([&](platform::ConsoleEvent) {
    requests.push(ChangeRequest{static_cast<uint32_t>(Cmd::Stop), 0, 0, reports.last()});
  });
  Error err;
  if (!watcher.ok()) {
    err = watcher.error();
  } else if (ExitCode ec = service.Execute({name}, requests, reports); ec.code != 0) {
    err = errorf("exit status {}", ec.code);
  }
  // The run loop's last lines come first.
  logger::instance().Close();
  if (err) {
    elog.Error(eventID, fmt::format("{} service failed: {}", name, err));
  } else {
    elog.Info(eventID, fmt::format("{} service stopped", name));
  }
  // Last, before the queues go: a console that is closing (or a log-off, a
  // shutdown) ends the process as soon as the watcher is gone.
  if (watcher.ok()) {
    watcher->reset();
  }
}

namespace {

// As a service: messages about the service go to the system's event log,
// and the dispatcher runs the handler for the service manager.
void runAsService(const std::string& name, const supervisor::RunSettings& settings,
                  const std::vector<std::string>& processArgs) {
  Result<std::unique_ptr<EventSink>> elog = openEventSink(name);
  if (!elog.ok()) {
    return;  // without its event log the service has no voice: nothing runs
  }
  (*elog)->Info(eventID, fmt::format("starting {} service", name));
  // Keeps using the sink, so it is declared after elog and destroyed before it.
  vmcService service(false, **elog, settings);
  Error err = platform::runServiceDispatcher(
      name, processArgs, [&](const std::vector<std::string>& args, RequestQueue& requests, StatusReports& reports) {
        return service.Execute(args, requests, reports);
      });
  // Only the dispatcher's own error counts here; the exit code of Execute goes back to the
  // dispatcher.
  if (err) {
    (*elog)->Error(eventID, fmt::format("{} service failed: {}", name, err));
  } else {
    (*elog)->Info(eventID, fmt::format("{} service stopped", name));
  }
  (*elog)->Close();
}

}  // namespace

// In debug mode processArgs is not used, and the messages go to standard output instead of the
// event log.
void RunService(const std::string& name, bool debug, const supervisor::RunSettings& settings,
                const std::vector<std::string>& processArgs) {
  if (!debug) {
    runAsService(name, settings, processArgs);
    return;
  }
  std::unique_ptr<EventSink> elog = newConsoleLog(name, platform::standardOutput());
  elog->Info(eventID, fmt::format("starting {} service", name));
  vmcService service(true, *elog, settings);
  runConsole(service, name, *elog);
  elog->Close();
}

}  // namespace kryvane::app
