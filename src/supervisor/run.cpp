#include "supervisor/run.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"
#include "commandrunner/commandrunner.h"
#include "commandrunner/script.h"
#include "imageconfig/local.h"
#include "imageconfig/records.h"
#include "logger/logger.h"
#include "platform/console.h"
#include "platform/mappedfile.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "platform/privatedir.h"
#include "platform/process.h"
#include "supervisor/poller.h"
#include "supervisor/privatedirs.h"
#include "supervisor/runner.h"
#include "supervisor/site.h"
#include "trust/digest.h"
#include "trust/fips.h"
#include "trust/signature.h"
#include "trust/smbios.h"
#include "trust/vmkeys.h"

namespace kryvane::supervisor {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds retryPause{5};

std::string retryText() { return durationText(retryPause); }

// The host part of "host", "host:port" or "[v6]:port".
std::string hostPart(const std::string& hostPort) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t end = hostPort.find(']');
    return end == std::string::npos ? hostPort : hostPort.substr(1, end - 1);
  }
  size_t colon = hostPort.find(':');
  if (colon != std::string::npos && hostPort.find(':', colon + 1) == std::string::npos) {
    return hostPort.substr(0, colon);
  }
  return hostPort;
}

std::string stubConfigText(const imageconfig::StubImageConfig& c) {
  return fmt::format(
      "{{FIPSModeOff:{} RegistrationConfig:{{DelaySeconds:{}}} ControllerSubvariant:{} ControllerRelease:{} "
      "ConfigPrefix:{}}}",
      c.FIPSModeOff, c.RegistrationConfig.DelaySeconds, c.ControllerSubvariant, c.ControllerRelease, c.ConfigPrefix);
}

void defaultExit(int status) {
  logger::instance().Close();
  std::_Exit(status);
}

class runLoop {
 public:
  runLoop(const Context& ctx, std::shared_ptr<Writer> logOutput, std::string configDir, const RunSettings& settings)
      : ctx_(ctx), logOutput_(std::move(logOutput)), configDir_(std::move(configDir)), settings_(settings) {}

  Error run(const std::string& tempRoot);

 private:
  Error setup(const std::string& tempRoot);
  Error siteConfig();
  Error localConfig();
  Error applyPrereg(const imageconfig::PreregParams& p);
  void amend(const imageconfig::PreregParams& p);
  Error selectConfig();
  Error fipsAndKey();
  Error registration();
  Error nameCheck();
  Error firstDownload();
  RunOutcome versionTest(const std::function<void()>& afterStart);
  Error supervise();
  Error runOnce(bool& reuse);
  Result<std::string> download();
  [[nodiscard]] Result<platform::MappedFile> checkedController();
  [[nodiscard]] Result<platform::MappedFile> checkController() const;
  [[nodiscard]] std::string exeURL();
  std::shared_ptr<platform::Process> controllerProcess(const std::string& path) const;

  [[nodiscard]] imageconfig::LocalImageConfig& effective() { return prefixed_ ? *prefixed_ : working_; }

  Context ctx_;
  std::shared_ptr<Writer> logOutput_;
  std::string configDir_;
  const RunSettings& settings_;

  std::string uuid_;
  std::unique_ptr<PrivateDirs> dirs_;
  std::optional<http::Client> repoClient_;
  SiteConfig site_;
  imageconfig::LocalImageConfig working_;  // the default configuration
  std::optional<imageconfig::LocalImageConfig> prefixed_;
  trust::VMKeys keys_;
  Registration reg_;
  std::string exePath_;
  std::string exeSignature_;  // the signature file exePath_ was verified with
  bool reuse_ = false;
  SharedRunState shared_;
};

Error runLoop::run(const std::string& tempRoot) {
  Error err = setup(tempRoot);
  if (!err) err = siteConfig();
  if (!err) err = localConfig();
  if (!err) err = selectConfig();
  if (!err) err = fipsAndKey();
  if (!err) err = registration();
  if (!err) err = nameCheck();
  if (!err) err = firstDownload();
  if (!err) err = supervise();
  // A stop ends every phase with the context's error: that is no failure.
  if (err && err.isStop() && ctx_.done()) {
    return {};
  }
  return err;
}

Error runLoop::setup(const std::string& tempRoot) {
  if (logOutput_) {
    logger::instance().AddOutput(logOutput_, logger::LogLevel::Trace, 0);
  }
  Result<std::string> uuid = trust::GetSystemUUID();
  if (!uuid.ok()) {
    return uuid.error().wrap("failed to retrieve system UUID");
  }
  uuid_ = *uuid;
  auto dirs = PrivateDirs::make(tempRoot);
  if (!dirs.ok()) {
    return dirs.error();
  }
  dirs_ = std::move(*dirs);
  auto client = http::Client::create();
  if (!client.ok()) {
    return client.error().wrap("failed to create the repository client");
  }
  repoClient_ = std::move(*client);
  return {};
}

Error runLoop::siteConfig() {
  for (;;) {
    if (ctx_.done()) {
      return ctx_.err();
    }
    Result<SiteConfig> site = getConfig(ctx_, *repoClient_, settings_.repo.Host, uuid_);
    if (site.ok()) {
      site_ = std::move(*site);
      return {};
    }
    if (ctx_.done()) {
      return ctx_.err();
    }
    logger::Error("failed to obtain configuration with error {}", site.error().text());
    logger::Info("retrying in {}", retryText());
    (void)sleepContext(ctx_, retryPause);
  }
}

Error runLoop::localConfig() {
  auto def = imageconfig::readLocalConfig(configDir_, "");
  if (!def.ok()) {
    return def.error().wrap("failed to read default local configuration");
  }
  working_ = std::move(*def);
  if (site_.prereg) {
    return applyPrereg(*site_.prereg);
  }
  return {};
}

void runLoop::amend(const imageconfig::PreregParams& p) {
  auto amended = imageconfig::readAmendAndSaveLocalConfig(configDir_, p.ConfigPrefix, p.Amendments);
  if (amended.ok()) {
    if (p.ConfigPrefix.empty()) {
      working_ = std::move(*amended);
    }
    return;
  }
  if (!p.ConfigPrefix.empty()) {
    logger::Warning("failed to amend local {} configuration with error {}", p.ConfigPrefix, amended.error().text());
    logger::Warning("amending default configuration");
    amended = imageconfig::readAmendAndSaveLocalConfig(configDir_, "", p.Amendments);
    if (amended.ok()) {
      working_ = std::move(*amended);
      return;
    }
  }
  logger::Error("failed to ammend default config with error: {}", amended.error().text());
}

Error runLoop::applyPrereg(const imageconfig::PreregParams& p) {
  logger::Info("processing preregistration parameters");
  if (p.AmendsConfig) {
    amend(p);
  }
  const std::pair<const char*, const std::string*> selection[] = {
      {"controllerSubvariant", &p.ControllerSubvariant},
      {"controllerRelease", &p.ControllerRelease},
      {"configPrefix", &p.ConfigPrefix},
  };
  for (const auto& [key, value] : selection) {
    if (Error e = working_.override(key, *value)) {
      return e.wrap(fmt::format("failed to set {} in the local config", key));
    }
  }
  if (Error e = imageconfig::writeLocalConfig(working_, configDir_, "")) {
    return e.wrap("failed to rewrite local config");
  }
  if (!p.InitScript.empty()) {
    // The script gets the run's context: a stop ends it (and its process
    // group) instead of waiting for a script that may never end.
    commandrunner::commandExec runner;
    std::string script(p.InitScript.begin(), p.InitScript.end());
    if (Error e = commandrunner::runScriptCommon(ctx_, script, "powershell", "vmc-script-*.ps1", true, runner,
                                                 commandrunner::powershellScriptCommand)) {
      if (ctx_.done()) {
        return ctx_.err();
      }
      logger::Error("Failed to run init script with error: {}", e.text());
    }
  }
  if (p.Restart) {
    if (ctx_.done()) {
      return ctx_.err();  // stopping anyway; a restart would undo the stop
    }
    // The process ends without Run returning: remove the private directory
    // now, or every restart would leave one behind.
    dirs_.reset();
    (settings_.exitProcess ? settings_.exitProcess : defaultExit)(0);
    // Only a replaced exit (tests) returns here; it must have stopped the run.
    return ctx_.done() ? ctx_.err() : Error("the process did not end for the restart");
  }
  return {};
}

Error runLoop::selectConfig() {
  const std::string prefix = working_.Config.ConfigPrefix;
  if (!prefix.empty()) {
    auto custom = imageconfig::readLocalConfig(configDir_, prefix);
    if (!custom.ok()) {
      logger::Warning("failed to read custom configuration \"{}\" with error: {}", prefix, custom.error().text());
      logger::Warning("falling back to default configuration");
      if (Error e = working_.set("configPrefix", "")) {
        return e.wrap("failed to clear the config prefix");
      }
    } else {
      const std::pair<const char*, std::string> copied[] = {
          {"configPrefix", working_.Config.ConfigPrefix},
          {"controllerSubvariant", working_.Config.ControllerSubvariant},
          {"controllerRelease", working_.Config.ControllerRelease},
      };
      for (const auto& [key, value] : copied) {
        if (Error e = custom->set(key, value)) {
          return e.wrap(fmt::format("failed to set {} in the custom config", key));
        }
      }
      prefixed_ = std::move(*custom);
    }
  }
  logger::Debug("Config reloaded: {}", stubConfigText(effective().Config));
  return {};
}

Error runLoop::fipsAndKey() {
  if (effective().Config.FIPSModeOff) {
    logger::Info("FIPS mode is DISABLED");
  } else {
    if (Error e = trust::FIPSModeSet(true)) {
      return e.wrap("failed to enable FIPS mode");
    }
    logger::Info("FIPS mode is ENABLED");
  }
  auto keys = trust::generateVMKeys(ctx_);
  if (!keys.ok()) {
    if (ctx_.done()) {
      return ctx_.err();  // a stop during the generation
    }
    return keys.error().wrap("failed generate VM keys");
  }
  keys_ = std::move(*keys);
  return {};
}

Error runLoop::registration() {
  if (Error e = delayRegistration(ctx_, configDir_, effective().Config.RegistrationConfig.DelaySeconds)) {
    if (ctx_.done()) {
      return ctx_.err();
    }
    return e.wrap("failed while delaying registration");
  }
  for (;;) {
    if (ctx_.done()) {
      return ctx_.err();
    }
    auto reg = registerVM(ctx_, site_.stub, uuid_, keys_.publicKey, settings_.stubVersion,
                          settings_.addresses ? settings_.addresses : AddressLister(GetPublicIPAddrs));
    if (reg.ok()) {
      reg_ = std::move(*reg);
      return {};
    }
    if (ctx_.done()) {
      return ctx_.err();
    }
    logger::Error("failed to register with error {}", reg.error().text());
    logger::Info("retrying in {}", retryText());
    (void)sleepContext(ctx_, retryPause);
  }
}

Error runLoop::nameCheck() {
  const std::string host = hostPart(settings_.repo.Host);
  for (;;) {
    if (ctx_.done()) {
      return ctx_.err();
    }
    auto addrs = platform::lookupHost(ctx_, host);
    if (addrs.ok()) {
      logger::Info("found repository {} at {}", host, fmt::join(*addrs, ", "));
      return {};
    }
    if (ctx_.done()) {
      return ctx_.err();  // a stop ended the look-up: no failure to report
    }
    logger::Error("failed to lookup {} via DNS, retrying in {}", host, retryText());
    (void)sleepContext(ctx_, retryPause);
  }
}

Result<std::string> runLoop::download() {
  const auto& c = effective().Config;
  exeSignature_.clear();
  // The last download's folder goes first (a failed removal is retried with
  // the next download).
  const std::string previous = exePath_.empty() ? std::string() : fs::path(exePath_).parent_path().string();
  auto path = downloadController(ctx_, *repoClient_, settings_.repo, c.ControllerRelease, c.ControllerSubvariant,
                                 dirs_->root(), previous);
  if (!path.ok()) {
    return path;
  }
  // The signature it verified with, kept for the checks before each start.
  auto sig = httpCache().entry(exeURL() + ".sig").Data->view();
  if (!sig.ok()) {
    return sig.error().wrap("failed to keep the controller's signature");
  }
  exeSignature_.assign(sig->bytes);
  return path;
}

// The controller's URL for the configured release and subvariant.
std::string runLoop::exeURL() {
  const auto& c = effective().Config;
  return platformURL(settings_.repo, "controller.exe", c.ControllerRelease, c.ControllerSubvariant);
}

// checkController; the file is the download cache's own copy under a
// second name: when it fails, the cache's pair is dropped, so the next
// download asks for both files whole.
Result<platform::MappedFile> runLoop::checkedController() {
  Result<platform::MappedFile> file = checkController();
  if (!file.ok()) {
    const std::string url = exeURL();
    httpCache().entry(url) = cachedFile{};
    httpCache().entry(url + ".sig") = cachedFile{};
  }
  return file;
}

// The controller file checked against its signature once more right before
// a start (its folder is the service's own, but a file that runs as the
// service must be the one that was verified), and held against changes
// until the start has returned.
Result<platform::MappedFile> runLoop::checkController() const {
  auto file = platform::MappedFile::open(exePath_, platform::MappedFile::Hold::AgainstChanges);
  if (!file.ok()) {
    return file.error().wrap("failed to open the controller executable for its check");
  }
  // Read through a handle of its own: the mapping's hold keeps the file
  // as it is meanwhile.
  auto digest = trust::sha256OfFile(exePath_);
  if (!digest.ok()) {
    return digest.error().wrap("failed to read the controller executable for its check");
  }
  if (Error e = trust::checkSignatureOfDigest(digest->digest, exeSignature_)) {
    return e.wrap("the controller executable on disk no longer matches its signature");
  }
  return file;
}

Error runLoop::firstDownload() {
  auto path = download();
  if (!path.ok()) {
    if (ctx_.done()) {
      return ctx_.err();
    }
    logger::Error("failed to download controller and assets prior to registration: {}", path.error());
    return {};
  }
  exePath_ = *path;
  for (;;) {
    if (ctx_.done()) {
      return ctx_.err();
    }
    auto held = checkedController();
    if (!held.ok()) {
      logger::Error("{}; downloading it again", held.error().text());
      return {};
    }
    platform::MappedFile file = std::move(*held);
    RunOutcome out = versionTest([&file] { file = platform::MappedFile(); });
    switch (out.result) {
      case execResult::execResultClean: reuse_ = true; return {};
      case execResult::execResultFailed:
        logger::Error("got non-transient error from controller, will be re-downloaded: {}", out.err);
        return {};
      case execResult::execResultTransient:
        logger::Error("got transient error while testing controller, retrying in {}: {}", retryText(), out.err);
        (void)sleepContext(ctx_, retryPause);
        break;
      case execResult::execResultKilled: return ctx_.err();
    }
  }
}

// The --version test, within the time limit. A controller that has not
// answered by then has failed the test: it is killed at once (it holds no
// configuration that a stop through its input would let it save).
RunOutcome runLoop::versionTest(const std::function<void()>& afterStart) {
  platform::ProcessSpec spec;
  spec.program = exePath_;
  spec.args = {"--version"};
  spec.ownGroup = true;
  spec.endsWithParent = true;
  auto process = std::make_shared<platform::Process>(std::move(spec));
  auto [limit, cancelLimit] = withTimeout(Context::background(), settings_.versionTestLimit);
  CallbackHandle onLimit = limit.onDone([process] { (void)process->kill(); });
  RunOutcome out = runController(ctx_, process, "", stopGracePeriod, afterStart);
  onLimit.reset();
  cancelLimit();
  if (out.result == execResult::execResultFailed && limit.err().is(errDeadlineExceeded())) {
    out.err =
        out.err.wrap(fmt::format("the --version test did not end within {}", durationText(settings_.versionTestLimit)));
  }
  return out;
}

std::shared_ptr<platform::Process> runLoop::controllerProcess(const std::string& path) const {
  platform::ProcessSpec spec;
  spec.program = path;
  spec.workDir = dirs_->scratch();
  spec.stdinPipe = true;
  // The console's Ctrl+C is the service's stop request; the controller
  // hears of it through its closed input, not from the console.
  spec.ownGroup = true;
  // A controller must not outlive the stub: a new start would run a
  // second one beside it.
  spec.endsWithParent = true;
  if (logOutput_) {
    logger::Info("Redirecting VM controller output to log");
    // Through a pipe this process reads, so the controller's lines join the
    // service's own in order and the log's rotation covers them.
    spec.stdoutTo = controllerOutput(logOutput_);
    spec.stderrTo = spec.stdoutTo;
  } else {
    logger::Info("Redirecting VM controller output to stdout");
    spec.stdoutTo = platform::standardOutput();
    spec.stderrTo = platform::standardError();
  }
  return std::make_shared<platform::Process>(std::move(spec));
}

Error runLoop::supervise() {
  auto client = backend::newClientImpl(backend::Options{.Host = site_.stub.Host, .NoTLS = site_.stub.NoTLS});
  std::optional<Poller> poller;
  if (client.ok()) {
    shared_.clearStop();
    poller.emplace(*client, uuid_, shared_, settings_.poll);
  } else {
    logger::Error("failed to create Kryvane Client for stub control purposes: {}", client.error().text());
  }
  Error err;
  while (!shared_.stopping()) {
    if (ctx_.done()) {
      shared_.setStop();
      break;
    }
    err = runOnce(reuse_);
    if (err) {
      break;
    }
  }
  if (poller) {
    poller->stop();
  }
  return err;
}

Error runLoop::runOnce(bool& reuse) {
  if (!reuse) {
    auto path = download();
    if (!path.ok()) {
      if (ctx_.done()) {
        return ctx_.err();
      }
      const std::string subvariant = effective().Config.ControllerSubvariant;
      if (!subvariant.empty()) {
        logger::Warning("error retrieving and validating controller of subvariant \"{}\" with error: {}", subvariant,
                        path.error().text());
        logger::Warning("falling back to default controller");
        if (Error e = effective().set("controllerSubvariant", "")) {
          return e.wrap("failed to clear the controller subvariant");
        }
        return {};
      }
      logger::Error("error retrieving and validating controller executable: {}", path.error());
      (void)sleepContext(ctx_, retryPause);
      return {};
    }
    exePath_ = *path;
  }
  reuse = false;
  auto held = checkedController();
  if (!held.ok()) {
    logger::Error("{}; downloading it again in {}", held.error().text(), retryText());
    (void)sleepContext(ctx_, retryPause);
    return {};
  }
  platform::MappedFile file = std::move(*held);

  std::shared_ptr<platform::Process> process = controllerProcess(exePath_);
  shared_.setCurrent(process);

  imageconfig::ControllerConfig cc;
  cc.Key = keys_.key;
  cc.TempDir = dirs_->scratch();
  cc.UUID = uuid_;
  cc.VMName = reg_.reply.VMName;
  cc.VMConfigID = reg_.reply.VMConfigID;
  cc.Owner = reg_.owner;
  cc.SiteConfig = site_.raw;
  cc.ImageConfig = effective().toRaw();
  cc.Options.TerminateOnStdinClosed = true;
  const std::string config = imageconfig::encodeJSON(cc);

  RunOutcome out = runController(ctx_, process, config, stopGracePeriod, [&file] { file = platform::MappedFile(); });
  shared_.setCurrent(nullptr);
  switch (out.result) {
    case execResult::execResultKilled:
      logger::Error("VM controller killed due to context being canceled: {}", out.err);
      shared_.setStop();
      return {};
    case execResult::execResultTransient:
      logger::Error("VM controller exited with transient error: {}", out.err);
      reuse = true;
      break;
    case execResult::execResultClean: logger::Info("VM controller exited cleanly"); break;
    case execResult::execResultFailed: logger::Error("VM controller exited: {}", out.err); break;
  }
  (void)sleepContext(ctx_, retryPause);
  return {};
}

}  // namespace

Error Run(const Context& ctx, std::shared_ptr<Writer> logOutput, const std::string& tempRoot,
          const std::string& configDir, const RunSettings& settings) {
  // One allocator pool serves the run's few, mostly idle threads (this one
  // included, so before its first allocation): a pool per thread keeps its
  // own free pages resident for the service's life.
  platform::limitAllocatorPools(1);
  runLoop loop(ctx, std::move(logOutput), configDir, settings);
  return loop.run(tempRoot);
}

}  // namespace kryvane::supervisor
