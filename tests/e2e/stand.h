// The test stand of the end-to-end tests: a VM network namespace with its
// own address, the compiled-in repository host name resolving there to
// nginx, the reference backend reachable over a veth pair, an installation
// directory holding the real program and its controller.toml, and the
// controller stand-in signed and served by the repository host.
//
// Everything the stand makes (namespace, link, /etc/netns entry, processes,
// directories) is removed when it goes, on every road.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "devbackend.h"
#include "platform/process.h"
#include "support/nginx.h"
#include "support/tempdir.h"

namespace kryvane::e2e {

// Whether the stand can be built here (root, ip, nginx); the reason if not.
std::optional<std::string> standUnavailable();

class Stand {
 public:
  // `nginxServerConfig`: extra directives for the repository host's server.
  explicit Stand(const std::string& nginxServerConfig = "");
  ~Stand();
  Stand(const Stand&) = delete;
  Stand& operator=(const Stand&) = delete;

  // --- the repository host
  // Writes `data` at `rel` in the repository with its signature beside it.
  void publish(const std::string& rel, const std::string& data);
  void sign(const std::string& rel);
  // Replaces the file without signing it again.
  void tamper(const std::string& rel, const std::string& data);
  // config.toml naming the backend (plain HTTP) and the VM's network.
  void publishSite(const std::string& extra = "");
  // The folder of the controller for a release and a subvariant.
  static std::string controllerFolder(const std::string& release, const std::string& subvariant);
  // The stand-in as controller.exe of that folder, padded with `padBytes`.
  void publishController(const std::string& release = "", const std::string& subvariant = "", size_t padBytes = 0);
  [[nodiscard]] std::vector<std::string> accessLog() const { return nginx_->accessLog(); }

  // The repository host name is no longer in the VM's hosts file, and the
  // VM's only DNS server takes queries and never answers them.
  void silenceDNS();

  // --- the backend
  devbackend::Server& backend() { return *backend_; }
  // Stops the backend, or starts it again on the same address and port.
  void stopBackend();
  void startBackend();

  // --- the VM and the program
  [[nodiscard]] const std::string& uuid() const { return uuid_; }
  [[nodiscard]] const std::filesystem::path& installDir() const { return install_.path(); }
  void writeLocalConfig(const std::string& text, const std::string& prefix = "");
  [[nodiscard]] std::string readLocalConfig(const std::string& prefix = "") const;
  // The stand-in's behaviour (its configuration file, see its README).
  void setStandin(nlohmann::json config);
  [[nodiscard]] std::vector<nlohmann::json> standinEvents() const;
  [[nodiscard]] size_t standinCount(const std::string& event) const;
  // Puts the installation's OpenSSL files in place and runs fips-install,
  // so the program starts with OpenSSL's FIPS provider.
  void installFIPS();

  // Runs `kryvane-vm-svc <args>` in the VM's namespace to its end (the
  // self-check), with the stand's SMBIOS fixture and temporary root, PATH
  // holding the PowerShell stand-in, and `extraEnv` ("NAME=value").
  // `limit` bounds the wait: a program still running then is killed and
  // `finished` is false. `closeFds` (a shell redirection such as ">&-")
  // starts it with those standard descriptors closed.
  struct Run {
    std::string out;
    std::string err;
    int exitCode = -1;
    bool finished = true;
  };
  Run runProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                 std::chrono::milliseconds limit = std::chrono::minutes(5), const std::string& closeFds = "") const;
  // The address the backend listens on, and the repository's folder.
  [[nodiscard]] std::string backendAddress() const;
  [[nodiscard]] const std::filesystem::path& repoDir() const { return repo_.path(); }
  [[nodiscard]] const std::string& vmAddress() const { return vmAddr_; }
  [[nodiscard]] const std::string& hostAddress() const { return hostAddr_; }
  // The VM's network namespace (its name under /run/netns).
  [[nodiscard]] const std::string& namespaceName() const { return ns_; }
  [[nodiscard]] const std::string& vmSubnet() const { return subnet_; }

  // Starts `kryvane-vm-svc` with `args` (the console road `debug`, or a
  // service manager's start) in the VM's namespace; `extraEnv` adds
  // variables (NAME=value).
  void startStub(const std::vector<std::string>& extraEnv = {}, const std::vector<std::string>& args = {"debug"});
  // How a start may differ from the usual one.
  struct StartOptions {
    std::vector<std::string> extraEnv;
    std::vector<std::string> args = {"debug"};
    // The program starts with SIGCHLD ignored, as a parent that ignores it
    // leaves it through exec.
    bool ignoreSIGCHLD = false;
    // Standard output goes to this file (a FIFO the test reads) instead of
    // the stand's capture; standard error stays there.
    std::string stdoutPath;
  };
  void startStub(const StartOptions& how);
  // The program's standard output so far.
  [[nodiscard]] std::string output() const;
  // Waits until the output holds `text` (the log lower-cases messages).
  bool waitOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool waitCount(const std::string& text, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool waitStandin(const std::string& event, size_t n,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The program's process id (once started).
  [[nodiscard]] int stubPid() const;
  // Ctrl+C for the program.
  void interruptStub();
  // Sends the program a signal by name ("TERM").
  void signalStub(const std::string& signal);
  // Waits for the program's end: its exit error (nil for status 0), or
  // nothing when it did not end in time (it is killed then).
  std::optional<Error> waitStub(std::chrono::milliseconds limit);
  // The program's temporary root (TMPDIR), which holds its private directory.
  [[nodiscard]] const std::filesystem::path& tempRoot() const { return tmp_.path(); }
  // Whether the program's temporary root is empty (no private directory left).
  [[nodiscard]] bool tempRootEmpty() const;
  // Whether a process of the stand-in is still running anywhere.
  [[nodiscard]] bool standinRunning() const;

 private:
  void setUpNamespace();
  void tearDownNamespace();

  std::string ns_;
  std::string vethOut_;  // the end in this namespace
  std::string vmAddr_, hostAddr_, subnet_;
  std::string repoHost_;
  int repoPort_ = 80;
  int claimed_ = 0;     // the claimed network's third octet
  int silentDNS_ = -1;  // the socket of the DNS server that never answers

  testsupport::TempDir repo_, install_, tmp_, state_, work_;
  std::unique_ptr<testsupport::Nginx> nginx_;
  std::unique_ptr<devbackend::Server> backend_;
  int backendPort_ = 0;
  std::string uuid_;
  std::shared_ptr<platform::Process> stub_;
  std::shared_future<Error> stubExit_;
};

}  // namespace kryvane::e2e
