// The checks of the machine: the SMBIOS UUID, the VM's address in the
// site's network, the OpenSSL configuration and FIPS provider, the service
// in the service manager, and the controller log.
#include <filesystem>

#include <re2/re2.h>

#include "base/text.h"
#include "logger/logfile.h"
#include "platform/checkprobes.h"
#include "platform/files.h"
#include "selfcheck/logfile.h"
#include "selfcheck/stubchecks/stubcheck.h"
#include "trust/fips.h"

namespace kryvane::selfcheck::stubchecks {

namespace {

// serviceTitle spells this name out again, so a rename has to change both.
constexpr const char* serviceName = "kryvane-vm-controller";
constexpr const char* serviceTitle = "Service kryvane-vm-controller";
constexpr uint32_t startAutomatic = 2;
constexpr int logErrorLines = 5;
constexpr const char* elevatedHint =
    "run -t from an elevated prompt (Run as administrator), or as SYSTEM, to check it the way the service "
    "(LocalSystem) sees it";

// Trimming before the cut keeps leading blank lines from giving an empty result, and trimming
// after it drops blanks at the end of the line. Without a newline the whole text is kept.
std::string firstLine(std::string_view text) {
  text = trimSpace(text);
  return std::string(trimSpace(text.substr(0, text.find('\n'))));
}

// A path as a text to compare: cleaned, the separators of both systems one.
std::string cleanFold(const std::string& p) {
  // The backslashes must go before std::filesystem sees the path, because outside Windows it takes
  // them for ordinary characters and would not split there. lexically_normal works on the text
  // alone, so the path need not exist and links are not followed. For example, `C:\App\bin\..\`
  // becomes `C:/App/`, loses its last slash and ends as `c:/app`.
  std::string s = p;
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string clean = std::filesystem::path(s).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return toLowerUnicode(clean);
}

}  // namespace

// The numbers are the Windows service states. 5 (continue pending) and 6 (pause pending) are
// reported as paused like 7, and an unknown number is shown as it is.
std::string serviceState(uint32_t state) {
  switch (state) {
    case 1: return "stopped";
    case 2: return "starting";
    case 3: return "stopping";
    case 4: return "running";
    case 5:
    case 6:
    case 7: return "paused";
    default: return fmt::format("state {}", state);
  }
}

// A quoted path ends at the closing quote, so `"C:\A B\c.exe" -run` gives `C:\A B\c.exe`; an
// unquoted one ends at the first space. An empty line gives an empty string, which checkService
// does not compare.
std::string serviceExe(std::string_view commandLine) {
  commandLine = trimSpace(commandLine);
  if (!commandLine.empty() && commandLine.front() == '"') {
    commandLine.remove_prefix(1);
    return std::string(commandLine.substr(0, commandLine.find('"')));
  }
  return std::string(commandLine.substr(0, commandLine.find(' ')));
}

// call_once makes the first caller run the probe while concurrent callers wait; later calls get
// copies of the stored value and error. A reported failure is stored too, so it is not retried.
std::pair<std::string, Error> stubCheck::systemUUID() {
  std::call_once(uuidOnce_, [&] {
    if (!env_.UUID) {
      uuidErr_ = Error("no way to read the SMBIOS UUID on this system");
      return;
    }
    kryvane::Result<std::string> u = env_.UUID();
    if (u.ok()) {
      uuid_ = *u;
    } else {
      uuidErr_ = u.error();
    }
  });
  return {uuid_, uuidErr_};
}

// checkFIPSConfig and checkFIPS share this one stored outcome, so they cannot disagree about the
// provider. A set Error converts to true, so a true result means that the probe failed.
Error stubCheck::fipsProbe() {
  std::call_once(fipsOnce_, [&] { fipsErr_ = env_.FIPS ? env_.FIPS() : Error("no FIPS probe on this system"); });
  return fipsErr_;
}

std::vector<Result> stubCheck::checkUUID(const Context&) {
  static const RE2 pattern("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  const char* title = "VM ID (SMBIOS UUID)";
  auto [uuid, err] = systemUUID();
  if (err) {
    return {Fail("system.uuid", title, "cannot read it: {}", firstLine(err.text()))
                .WithDetails(std::string("The stub stops at start without it."))};
  }
  // Tested before the pattern, which an empty text would also miss, so that a missing ID is a
  // failure and not just the warning below.
  if (uuid.empty()) return {Fail("system.uuid", title, "is empty: the backend cannot tell which VM registers")};
  if (!RE2::FullMatch(uuid, pattern)) {
    return {Warn("system.uuid", title,
                 "{} is not a UUID; the backend's /vm/internal/receive/<id> route matches only UUIDs, so the stub "
                 "would get no control messages",
                 quote(uuid))};
  }
  return {OK("system.uuid", title, uuid)};
}

// An unset or failed probe gives no detail line at all, while a lookup that finds nothing says
// "none", so the reader can tell the two apart.
std::vector<std::string> stubCheck::addrDetails() const {
  if (!env_.IPAddrs) return {};
  kryvane::Result<std::vector<IPAddr>> addrs = env_.IPAddrs();
  if (!addrs.ok()) return {};
  std::vector<std::string> texts;
  for (const auto& a : *addrs) texts.push_back(a.text());
  return {"the VM's global unicast addresses: " +
          (texts.empty() ? std::string("none") : fmt::format("{}", fmt::join(texts, ", ")))};
}

std::vector<Result> stubCheck::checkIP(const Context& ctx) {
  const siteProbe& s = siteConfig(ctx);
  if (!s.conf) {
    return {Skip("system.ip", "VM address", "unknown network: the site config could not be used (see Site config)")
                .WithDetails(addrDetails())};
  }
  const std::string network = s.conf->Network.empty() ? supervisor::defaultNetwork : s.conf->Network;
  kryvane::Result<IPNet> net = parseCIDR(network);
  if (!net.ok()) return {Skip("system.ip", "VM address", "network {} is not valid (see CONFIG)", quote(network))};
  const std::string title = "VM address in " + net->text();
  kryvane::Result<IPAddr> addr =
      env_.MatchIP ? env_.MatchIP(*net) : kryvane::Result<IPAddr>(Error("no address lookup"));
  if (!addr.ok()) {
    return {Fail("system.ip", title,
                 "the VM has none; the stub retries every 5 seconds and does not register until it has one")
                .WithFix("check the VM's network interface and its DHCP lease, or network in the site config")
                .WithDetails(addrDetails())};
  }
  return {OK("system.ip", title, addr->text())};
}

// Both directories pass through cleanFold, so a difference only in case, separators or a trailing
// slash is no mismatch. An empty compiled-in directory leaves nothing to compare.
std::optional<Result> stubCheck::osFIPSConfig() const {
  if (env_.OpenSSLCompiledDir.empty() || cleanFold(env_.OpenSSLDir) == cleanFold(env_.OpenSSLCompiledDir)) {
    return std::nullopt;
  }
  return Fail("system.fips-config", "OpenSSL directory",
              "the service is installed in {}, but libcrypto looks for openssl.cnf and the FIPS provider only in {}, "
              "the directory compiled into it",
              env_.OpenSSLDir, env_.OpenSSLCompiledDir)
      .WithDetails(
          std::string("Unless OPENSSL_CONF and OPENSSL_MODULES point the service elsewhere, FIPS mode cannot load."))
      .WithFix("reinstall into the default directory");
}

// Judges the file by asking trust::enableFIPSProvider for the enabled text and comparing that with
// the text on disk: no difference means the file is already set up. Only when they differ, or the
// call fails, does the probe decide between a failure and a warning.
std::vector<Result> stubCheck::checkFIPSConfig(const Context&) {
  const std::string cnf = (std::filesystem::path(env_.OpenSSLDir) / "openssl.cnf").string();
  const std::string title = "FIPS in " + cnf;
  if (fipsOff()) return {Skip("system.fips-config", title, "FIPSModeOff = true: the stub does not use FIPS")};
  std::vector<Result> out;
  // This finding does not end the check: the file in the service's directory is still examined, so
  // the result can hold two findings.
  if (auto r = osFIPSConfig()) out.push_back(*r);
  kryvane::Result<std::string> text = platform::readFile(cnf);
  if (!text.ok()) {
    // A user's missing permission says nothing about the service's account, so it is only a skip;
    // the same error when running as the service is a failure.
    if (text.error().is(platform::errPermission()) && !env_.AsService) {
      out.push_back(
          Skip("system.fips-config", title, "{} cannot read it: {}; {}", env_.User, text.error(), elevatedHint));
    } else {
      out.push_back(
          Fail("system.fips-config", title, "cannot read it: {}", text.error()).WithFixText(env_.FIPSSetupFix));
    }
    return out;
  }
  std::string include = (std::filesystem::path(env_.OpenSSLDir) / "fipsmodule.cnf").string();
  // A backslash is an escape character in OpenSSL configuration files, so the include path is
  // given with forward slashes.
  std::replace(include.begin(), include.end(), '\\', '/');
  kryvane::Result<std::string> enabled = trust::enableFIPSProvider(*text, include);
  if (enabled.ok() && *enabled == *text) {
    out.push_back(OK("system.fips-config", title, "includes {} and activates the provider", include));
    return out;
  }
  // Prepared for the case that the probe fails; if the provider loads, only note is used, as the
  // reason inside the warning.
  Result candidate;
  std::string note;
  if (!enabled.ok()) {
    candidate = Fail("system.fips-config", title, "does not enable the FIPS provider the way the installer does: {}",
                     enabled.error());
    note = enabled.error().text();
  } else {
    candidate = Fail("system.fips-config", title,
                     "the FIPS provider is not enabled: the install step that runs openssl fipsinstall did not finish");
    note = "the installer would still change it";
  }
  if (fipsProbe()) {
    out.push_back(candidate.WithFixText(env_.FIPSSetupFix));
  } else {
    out.push_back(
        Warn("system.fips-config", title,
             "is not in the form the installer writes ({}), but the FIPS provider loads with it", note)
            .WithDetails(std::string("Running the install step again may fail on this file, or leave it as it "
                                     "is: it looks for the exact lines it writes.")));
  }
  return out;
}

std::vector<Result> stubCheck::checkFIPS(const Context&) {
  const char* title = "FIPS provider";
  if (fipsOff()) return {Skip("system.fips", title, "FIPSModeOff = true: the stub does not use FIPS")};
  if (Error e = fipsProbe()) {
    return {Fail("system.fips", title, "does not load: {}", firstLine(e.text()))
                .WithDetails(
                    std::string("The stub stops at start: it enables FIPS mode and then cannot generate the VM's key."))
                .WithFixText(env_.FIPSSetupFix)};
  }
  return {OK("system.fips", title, "loads: FIPS mode is on and the VM's key was generated with it")};
}

std::vector<Result> stubCheck::checkService(const Context& ctx) {
  kryvane::Result<platform::ServiceFacts> q = platform::queryService(ctx, serviceName);
  if (!q.ok()) {
    const auto* qe = q.error().as<platform::ServiceQueryError>();
    // An error of another type counts as a failure to connect. This also ensures that qe is not
    // null when the Open case reads qe->notInstalled.
    platform::ServiceQueryStep step = qe != nullptr ? qe->step : platform::ServiceQueryStep::Connect;
    // Each case returns, since the code after this block reads q, which holds no value here. A new
    // step needs a case that returns too.
    switch (step) {
      case platform::ServiceQueryStep::Connect:
        return {Skip("system.service", serviceTitle, "cannot connect to the service manager: {}", q.error())};
      case platform::ServiceQueryStep::Name: return {Skip("system.service", serviceTitle, "{}", q.error())};
      case platform::ServiceQueryStep::Open:
        if (qe->notInstalled) {
          return {Fail("system.service", serviceTitle, "is not installed")
                      .WithFix("install the Kryvane VM Controller MSI")};
        }
        return {Skip("system.service", serviceTitle, "cannot open it: {}", q.error())};
      case platform::ServiceQueryStep::Status:
        return {Skip("system.service", serviceTitle, "cannot query it: {}", q.error())};
      case platform::ServiceQueryStep::Config:
        return {Skip("system.service", serviceTitle, "cannot read its configuration: {}", q.error())};
    }
  }
  std::vector<Result> out;
  // Starting (2) counts as healthy like running (4), so a check made during start-up gives no
  // warning.
  if (q->state == 2 || q->state == 4) {
    out.push_back(OK("system.service", serviceTitle, "{}, runs as {}", serviceState(q->state), q->account));
  } else {
    out.push_back(Warn("system.service", serviceTitle, "is not running ({})", serviceState(q->state))
                      .WithFix("sc start {}; the Application event log shows why it stopped", serviceName));
  }
  // This test and the next do not depend on the state above, so a stopped service with manual
  // start and another binary gives three findings.
  if (q->startType != startAutomatic) {
    out.push_back(Warn("system.service-start", serviceTitle, "does not start automatically; the installer sets it to"));
  }
  std::string exe = serviceExe(q->commandLine);
  if (!exe.empty() && cleanFold(exe) != cleanFold(env_.BinaryPath)) {
    out.push_back(Warn("system.service-binary", serviceTitle,
                       "starts {}, but this check is running {}; it may be checking a different version", exe,
                       env_.BinaryPath));
  }
  return out;
}

std::vector<Result> stubCheck::checkLogs(const Context&) {
  // The service's log writer notes a rotation in the new file's first line;
  // only then is controller.log.1 the part just before the log.
  return {CheckLogFile(env_.LogPath, logErrorLines, logger::rotationMark())};
}

}  // namespace kryvane::selfcheck::stubchecks
