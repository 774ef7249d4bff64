// The service's own self-check: the environment its checks run against, the
// state one run shares (the local configuration files and four probes that
// are computed at most once), and the seventeen checks in their order.
//
// Nothing here writes anything that stays: access is tested with probe files
// that vanish as they close, and the FIPS probe changes only this process.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ipaddr.h"
#include "base/result.h"
#include "base/writer.h"
#include "http/client.h"
#include "imageconfig/records.h"
#include "selfcheck/command.h"
#include "selfcheck/netprobe.h"
#include "selfcheck/pathcheck.h"
#include "selfcheck/report.h"
#include "selfcheck/tomlfile.h"
#include "supervisor/site.h"

namespace kryvane::selfcheck::stubchecks {

// What the checks run against.
struct checkEnv {
  std::string ConfigDir;
  std::string TempRoot;       // empty when it cannot be checked
  std::string ScriptTempDir;  // empty likewise
  std::string TempNote;       // why the temporary directories are not checked
  std::string BinaryPath;
  std::string OpenSSLDir;          // holds openssl.cnf and fipsmodule.cnf
  std::string OpenSSLCompiledDir;  // where libcrypto looks by itself; empty: not compared
  std::string LibDir;
  std::vector<std::string> LibNames;
  std::string FIPSModule;
  std::string FIPSSetupFix;
  std::string LogDir;
  std::string LogPath;
  std::string VMCHost;  // the repository host, optionally with ":port"
  std::vector<std::string> Programs;
  const selfcheck::Runner* Runner = nullptr;
  const http::Client* HTTP = nullptr;  // null: a default client
  std::string User;
  bool AsService = false;
  std::function<kryvane::Result<std::string>()> UUID;
  std::function<Error()> FIPS;
  std::function<kryvane::Result<IPAddr>(const IPNet&)> MatchIP;
  std::function<kryvane::Result<std::vector<IPAddr>>()> IPAddrs;  // may be empty
};

// The build settings the checks report.
struct BuildFacts {
  std::string Version;
  std::string GitHash;
  std::string BuildDate;
  std::string Variant;
};

// One local configuration file as the check sees it.
struct configFile {
  TOMLFile file;  // decoded into the service's own record
  imageconfig::StubImageConfig conf;
  std::optional<TOMLFile> schema;  // decoded as the controller decodes it; only when `file` loaded
};

// The site configuration as the check fetched it.
struct siteProbe {
  std::string url;
  std::string failedURL;
  std::string data;
  std::string sig;
  Error fetchErr;
  Error sigErr;
  std::string signer;
  std::optional<supervisor::StubConfig> conf;
  Error decodeErr;
};

// The version of this build's copy of the controller's image configuration
// record, or a text saying the build records none.
std::string vmcSchemaVersion();
// Whether a key is one that later controller releases added.
bool isNewerKey(std::string_view key);
std::string describeSelection(const std::string& prefix, const std::string& release, const std::string& subvariant);

// The site configuration's host as a report shows it: the password of user
// information before "@" hidden.
std::string redactHost(const std::string& host);
// The title part of `hostport` without a port.
std::string hostOnly(const std::string& hostport);
// `host` when it names a port already, else host:port (IPv6 in brackets).
std::string hostPort(const std::string& host, const std::string& port);
// The common name of the first certificate of a signature file, or "".
std::string signerName(std::string_view sig);
// One line about a failed fetch of `url` from `addr`.
std::string describeFetchErr(const std::string& url, const Error& err, const std::string& addr);

// "stopped", "running", ... for a service manager state.
std::string serviceState(uint32_t state);
// The program of a service's command line: the quoted first part, or the
// text up to the first blank.
std::string serviceExe(std::string_view commandLine);

class stubCheck {
 public:
  stubCheck(checkEnv env, BuildFacts build);  // newStubCheck: finds and decodes the files

  // The seventeen checks in their order.
  std::vector<Check> checks();

  // ---- configuration (the files are found once, at construction)
  [[nodiscard]] std::string configPath(const std::string& prefix) const;
  [[nodiscard]] configFile decodeConfig(const std::string& path) const;
  // The index in files() of the entry for `path`, reusing one already
  // found (also under another name); nothing when the file does not exist.
  std::optional<size_t> findConfig(const std::string& path);
  // The record the service would act on, and whether controller.toml loaded.
  [[nodiscard]] std::pair<imageconfig::StubImageConfig, bool> effectiveConfig() const;
  [[nodiscard]] bool fipsOff() const;
  [[nodiscard]] const std::vector<configFile>& files() const { return files_; }
  [[nodiscard]] const configFile& mainFile() const { return files_.front(); }
  [[nodiscard]] const configFile* selected() const;
  [[nodiscard]] const checkEnv& env() const { return env_; }

  // ---- the probes, each computed on first use under that user's context
  const siteProbe& siteConfig(const Context& ctx);
  const InfoProbe& probeBackend(const Context& ctx);
  std::pair<std::string, Error> systemUUID();
  Error fipsProbe();

  // ---- the checks
  std::vector<Result> checkConfigFiles(const Context& ctx);
  std::vector<Result> checkConfigValues(const Context& ctx);
  std::vector<Result> checkSiteSignature(const Context& ctx);
  std::vector<Result> checkSiteConfig(const Context& ctx);
  std::vector<Result> checkOwnVersion(const Context& ctx);
  std::vector<Result> checkBackendVersion(const Context& ctx);
  std::vector<Result> checkFiles(const Context& ctx);
  std::vector<Result> checkVMCHost(const Context& ctx);
  std::vector<Result> checkSiteFetch(const Context& ctx);
  std::vector<Result> checkBackend(const Context& ctx);
  std::vector<Result> checkController(const Context& ctx);
  std::vector<Result> checkService(const Context& ctx);
  std::vector<Result> checkLogs(const Context& ctx);
  std::vector<Result> checkUUID(const Context& ctx);
  std::vector<Result> checkIP(const Context& ctx);
  std::vector<Result> checkFIPSConfig(const Context& ctx);
  std::vector<Result> checkFIPS(const Context& ctx);

  // The paths files.access tests, in order.
  [[nodiscard]] std::vector<PathSpec> pathSpecs(const Context& ctx) const;

 private:
  [[nodiscard]] http::Client client() const;
  std::pair<Result, bool> headController(const Context& ctx, const std::string& url) const;
  [[nodiscard]] std::vector<std::string> addrDetails() const;
  [[nodiscard]] std::optional<Result> osFIPSConfig() const;
  [[nodiscard]] std::vector<Result> checkPrograms(const Context& ctx, const PathChecker& pc) const;

  checkEnv env_;
  BuildFacts build_;
  std::vector<configFile> files_;
  std::optional<size_t> selected_;
  Error prefixErr_;  // why controller.toml's configPrefix cannot be used
  Error listErr_;

  std::once_flag siteOnce_, backendOnce_, uuidOnce_, fipsOnce_;
  siteProbe site_;
  InfoProbe backend_;
  std::string uuid_;
  Error uuidErr_;
  Error fipsErr_;
};

// Runs the checks against `env`, prints the report and returns the exit code.
int runSelfCheck(const Context& ctx, const checkEnv& env, const BuildFacts& build, const Options& opts, Writer& out,
                 Writer& errOut);

}  // namespace kryvane::selfcheck::stubchecks
