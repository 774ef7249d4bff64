/*
 * Drives one service through the system's service manager, each operation opening its own
 * connection and returning the first error that stops it. Installation resolves the executable
 * path, creates the service, sets its recovery actions and registers its event source, in that
 * order. Only the last of these steps undoes the creation when it fails. Start and control open an
 * existing service by name, and control also polls until the wanted state is reported or the time
 * runs out.
 */
#include "app/servicecontrol.h"

#include <fmt/format.h>

#include <thread>

#include "logger/logger.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/servicecontrol.h"

namespace kryvane::app {

Result<std::string> exePath() {
  // The system's own record of the running image, not argument 0: a
  // program started through PATH or from another directory would
  // otherwise register a path that names nothing.
  return platform::executablePath();
}

platform::RecoveryActions serviceRecovery() {
  using std::chrono::seconds;
  return platform::RecoveryActions{{seconds(5), seconds(30), seconds(60)}, std::chrono::hours(24), true};
}

namespace {

// No half-installed service stays behind. Should the deletion fail too, the
// administrator learns of both.
Error undoCreate(platform::ServiceHandle& s, const Error& err) {
  // An Error tests true when it holds a failure, so a successful deletion falls through and
  // returns the original error unchanged.
  if (Error del = s.remove()) {
    return errorf("{} (and deleting the service failed: {})", err, del);
  }
  return err;
}

}  // namespace

Error InstallService(const std::string& name, const std::string& displayName) {
  Result<std::string> exe = exePath();
  if (!exe.ok()) {
    return exe.error();
  }
  auto m = platform::connectServiceManager();
  if (!m.ok()) {
    return m.error();
  }
  // An open that succeeds means the name is taken. One that fails for whatever reason goes on to
  // create, whose own error is then returned.
  if ((*m)->open(name).ok()) {
    return errorf("service {} already exists", name);
  }
  auto s = (*m)->create(platform::ServiceConfig{name, displayName, *exe, {"is", "auto-started"}});
  if (!s.ok()) {
    return s.error();
  }
  if (Error err = (*s)->setRecovery(serviceRecovery())) {
    // The service works without them; a service manager that keeps none
    // (Wine's) must not stop the installation.
    logger::Warning("failed to set the recovery actions of service {}: {}; it is not started again after a failure",
                    name, err);
  }
  // This must follow the creation, because the undo deletes the service through the handle still
  // held in s.
  if (Error err = platform::installEventSource(name)) {
    return undoCreate(**s, errorf("SetupEventLogSource() failed: {}", err));
  }
  return {};
}

Error RemoveService(const std::string& name) {
  auto m = platform::connectServiceManager();
  if (!m.ok()) {
    return m.error();
  }
  auto s = (*m)->open(name);
  if (!s.ok()) {
    return errorf("service {} is not installed", name);
  }
  // The service goes first: if its deletion fails, the event source stays registered for the
  // service that remains.
  if (Error err = (*s)->remove()) {
    return err;
  }
  if (Error err = platform::removeEventSource(name)) {
    return errorf("RemoveEventLogSource() failed: {}", err);
  }
  return {};
}

Error StartService(const std::string& name) {
  auto m = platform::connectServiceManager();
  if (!m.ok()) {
    return m.error();
  }
  auto s = (*m)->open(name);
  if (!s.ok()) {
    return errorf("could not access service: {}", s.error());
  }
  if (Error err = (*s)->start({"is", "manual-started"})) {
    return errorf("could not start service: {}", err);
  }
  return {};
}

Error ControlService(const std::string& name, platform::ServiceCmd control, platform::ServiceState state,
                     ControlTiming timing) {
  auto m = platform::connectServiceManager();
  if (!m.ok()) {
    return m.error();
  }
  auto s = (*m)->open(name);
  if (!s.ok()) {
    return errorf("could not access service: {}", s.error());
  }
  // The status returned with the control seeds the loop below, so a service already in the wanted
  // state returns without sleeping or querying.
  Result<platform::ServiceStatus> status = (*s)->control(static_cast<uint32_t>(control));
  if (!status.ok()) {
    return errorf("could not send control={}: {}", static_cast<uint32_t>(control), status.error());
  }
  // The clock starts once the control has been accepted, and being steady it ignores changes to
  // the system time.
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  while (status->state != state) {
    // Checked before each sleep, so the wait can overrun by about one poll and one query: with the
    // defaults, a check at 9.9 s still sleeps until 10.2 s and accepts the state if it is reached
    // by then.
    if (std::chrono::steady_clock::now() > deadline) {
      return errorf("timeout waiting for service to go to state={}", static_cast<uint32_t>(state));
    }
    std::this_thread::sleep_for(timing.poll);
    // A failed query ends the wait at once; it is not retried until the deadline.
    status = (*s)->query();
    if (!status.ok()) {
      return errorf("could not retrieve service status: {}", status.error());
    }
  }
  return {};
}

}  // namespace kryvane::app
