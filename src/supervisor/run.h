// The bootstrap-and-supervise loop: identify the VM, obtain and apply its
// configuration, switch FIPS on, make the key, register, then download,
// test and keep running the controller until the context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "supervisor/download.h"
#include "supervisor/poller.h"
#include "supervisor/site.h"

namespace kryvane::supervisor {

// What the run loop takes from the build: where the repository is and the
// version it reports at registration.
struct RunSettings {
  Repository repo;
  std::string stubVersion;
  // Ends the process for a preregistered restart; the default writes the
  // logger's pending lines and exits with `status`.
  std::function<void(int status)> exitProcess;
  // The poller's pauses.
  PollerTiming poll;
  // The VM's addresses for registration; empty: the interfaces' addresses.
  AddressLister addresses;
  // How long the controller's --version test may take; a test that runs
  // out has failed (the controller is killed and downloaded again).
  std::chrono::milliseconds versionTestLimit = std::chrono::seconds(60);
};

// Runs until `ctx` ends (then nil) or a step without retry fails (its
// error). `logOutput` (may be null) receives every log line and the
// controller's output. The private temporary directory is made in
// `tempRoot` (empty: the system's) and removed before Run returns.
// `configDir` holds controller.toml.
Error Run(const Context& ctx, std::shared_ptr<Writer> logOutput, const std::string& tempRoot,
          const std::string& configDir, const RunSettings& settings);

}  // namespace kryvane::supervisor
