#include "stand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "platform/checkprobes.h"
#include "platform/exec.h"
#include "platform/files.h"
#include "trust/smbios.h"

namespace kryvane::e2e {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// `cmd` must hold at least the program's name; the rest become its arguments as they are, with no
// shell to split or expand them.
platform::CombinedOutput sh(const std::vector<std::string>& cmd) {
  return platform::runCombinedOutput(Context::background(), cmd[0], {cmd.begin() + 1, cmd.end()}, "");
}

void must(const std::vector<std::string>& cmd) {
  auto r = sh(cmd);
  if (r.err) {
    std::string text;
    for (const auto& c : cmd) {
      text += c + " ";
    }
    throw std::runtime_error(text + "failed: " + r.err.text() + ": " + r.output);
  }
}

// A number for this stand, unique among the stands that run at one time:
// the process id (ctest runs each test in a process of its own).
int standNumber() { return static_cast<int>(std::stoi(readFile("/proc/self/stat").substr(0, 10))); }

// A file that is missing or can't be opened reads as an empty string; claimSubnet and stubPid rely
// on that while another process has yet to write its id.
std::string readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

fs::path subnetClaim(int third) { return fs::temp_directory_path() / fmt::format("kryvane-e2e-net-{}", third); }

// The third octet of a 10.231.x.0/24 network no other stand uses now: a
// claim directory made atomically, holding the claimant's process id; a
// claim whose process is gone is taken over.
int claimSubnet(int pid) {
  for (int i = 0; i < 250; ++i) {
    // Starts at a place that depends on the process id, so stands running side by side seldom try
    // the same number first, and stays within 1 to 250. Process 1234 begins with 1234 % 250 + 1 =
    // 235, then tries 236.
    const int third = (pid + i) % 250 + 1;
    const fs::path claim = subnetClaim(third);
    std::error_code ec;
    if (!fs::create_directory(claim, ec)) {
      std::string owner = readText(claim / "pid");
      // An empty owner may be a stand that has made its directory but not yet written its id, so
      // that claim is left alone too.
      if (owner.empty() || fs::exists("/proc/" + owner)) {
        continue;
      }
      fs::remove_all(claim, ec);
      // Another stand may make the directory between the removal and this call; the loop then goes
      // on to the next number.
      if (!fs::create_directory(claim, ec)) {
        continue;
      }
    }
    writeFile(claim / "pid", std::to_string(pid));
    return third;
  }
  throw std::runtime_error("no free test network");
}

}  // namespace

std::optional<std::string> standUnavailable() {
  auto id = sh({"id", "-u"});
  if (id.err || id.output != "0\n") {
    return std::string("the end-to-end stand needs root (network namespaces)");
  }
  for (const char* tool : {"ip", "nginx"}) {
    // `command -v` is built into the shell, hence the `sh -c` around it.
    if (sh({"sh", "-c", fmt::format("command -v {}", tool)}).err) {
      return fmt::format("{} is not installed", tool);
    }
  }
  return std::nullopt;
}

Stand::Stand(const std::string& nginxServerConfig) {
  try {
    setUpNamespace();
    // The repository host: nginx inside the VM's namespace, at the address
    // the compiled-in host name resolves to there.
    testsupport::NginxOptions o;
    o.root = repo_.path().string();
    // setUpNamespace leaves repo-ip only when the compiled-in host is an address; for a name,
    // nginx listens on the VM's own address, which the hosts file gives for that name.
    o.listenAddress = fs::exists(work_.path() / "repo-ip") ? readText(work_.path() / "repo-ip") : vmAddr_;
    o.port = repoPort_;
    o.launcher = {"ip", "netns", "exec", ns_};
    o.serverConfig = nginxServerConfig;
    nginx_ = std::make_unique<testsupport::Nginx>(o);
    startBackend();
  } catch (...) {
    // A constructor that throws gets no destructor call, so this block undoes the steps above
    // itself, stopping nginx and the backend before their network goes.
    nginx_.reset();
    backend_.reset();
    tearDownNamespace();
    throw;
  }
  ::setenv("KRYVANE_DMI_DIR", KRYVANE_SMBIOS_FIXTURE, 1);
  // The variable set just before holds the same fixture that startStub and runProgram hand to the
  // program, so uuid() is the value to expect from it.
  auto uuid = trust::GetSystemUUID();
  if (!uuid.ok()) {
    throw std::runtime_error(uuid.error().text());
  }
  uuid_ = *uuid;

  // The installation directory: the program (linked or copied, so that its
  // own directory is this one) and its configuration.
  std::error_code ec;
  fs::create_hard_link(KRYVANE_BINARY, install_.path() / "kryvane-vm-svc", ec);
  // A hard link can't cross file systems, so a failure here means a copy instead; if that fails as
  // well, copy_file throws.
  if (ec) {
    fs::copy_file(KRYVANE_BINARY, install_.path() / "kryvane-vm-svc");
  }
  writeLocalConfig("FIPSModeOff = true\n");
  // Writes standin.json with just its stateDir, so the file that startStub names exists even if a
  // test never calls setStandin.
  setStandin(nlohmann::json::object());
}

Stand::~Stand() {
  if (stub_) {
    (void)stub_->kill();
    (void)stubExit_.wait_for(std::chrono::seconds(10));
  }
  nginx_.reset();
  backend_.reset();
  tearDownNamespace();
  if (silentDNS_ >= 0) {
    ::close(silentDNS_);
  }
}

// Binds port 53 on the host's end of the link and never reads from it. With a socket there the
// queries vanish; with none, the kernel would refuse them and lookups would fail at once instead
// of hanging. Call it once per stand, since the first socket keeps the port.
void Stand::silenceDNS() {
  silentDNS_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  if (silentDNS_ < 0 || ::inet_pton(AF_INET, hostAddr_.c_str(), &addr.sin_addr) != 1 ||
      ::bind(silentDNS_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("no silent DNS server on " + hostAddr_);
  }
  // `ip netns exec` lays the files of this folder over those in /etc as it starts a program, so
  // call this before startStub: a running program doesn't get the files added here.
  const std::string etc = "/etc/netns/" + ns_;
  writeFile(etc + "/hosts", "127.0.0.1 localhost\n");
  writeFile(etc + "/resolv.conf", fmt::format("nameserver {}\noptions timeout:5 attempts:2\n", hostAddr_));
  writeFile(etc + "/nsswitch.conf", "hosts: files dns\n");
}

void Stand::setUpNamespace() {
  const int n = standNumber();
  ns_ = fmt::format("kve2e-{}", n);
  // Linux allows 15 characters in an interface name; the remainder keeps this one to 11 at most.
  vethOut_ = fmt::format("kve{}", n % 100000000);
  // A leftover of an earlier process with the same number goes first.
  tearDownNamespace();
  const int third = claimSubnet(n);
  // Stored before the first command that can throw, so that tearDownNamespace gives the claim back
  // if one does.
  claimed_ = third;
  vmAddr_ = fmt::format("10.231.{}.1", third);
  hostAddr_ = fmt::format("10.231.{}.2", third);
  subnet_ = fmt::format("10.231.{}.0/24", third);

  must({"ip", "netns", "add", ns_});
  must({"ip", "-n", ns_, "link", "set", "lo", "up"});
  must({"ip", "link", "add", vethOut_, "type", "veth", "peer", "name", "vm0", "netns", ns_});
  must({"ip", "addr", "add", hostAddr_ + "/24", "dev", vethOut_});
  must({"ip", "link", "set", vethOut_, "up"});
  must({"ip", "-n", ns_, "addr", "add", vmAddr_ + "/24", "dev", "vm0"});
  must({"ip", "-n", ns_, "link", "set", "vm0", "up"});

  // The compiled-in repository host: a name resolves through the
  // namespace's hosts file; an address is given to the namespace itself.
  std::string host = KRYVANE_REPO_HOST;
  // Splits off a port only when there is exactly one colon: "host:8080" gives port 8080 and
  // "host", while an IPv6 address, with several colons, stays whole and the port stays 80.
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    repoPort_ = std::stoi(host.substr(colon + 1));
    host.resize(colon);
  }
  repoHost_ = host;
  fs::create_directories("/etc/netns/" + ns_);
  std::string hosts = "127.0.0.1 localhost\n";
  // Only digits and dots means an IPv4 address, which no hosts entry can redirect.
  if (host.find_first_not_of("0123456789.") == std::string::npos) {
    must({"ip", "-n", ns_, "addr", "add", host + "/32", "dev", "lo"});
    writeFile(work_.path() / "repo-ip", host);
  } else {
    hosts += fmt::format("{} {}\n", vmAddr_, host);
  }
  writeFile("/etc/netns/" + ns_ + "/hosts", hosts);
}

// Also runs before anything has been made and from the destructor, so failed commands are ignored,
// not thrown. Deleting the outer link end takes its peer with it. The claim goes last: once it is
// gone another stand may take the same addresses.
void Stand::tearDownNamespace() {
  if (ns_.empty()) {
    return;
  }
  (void)sh({"ip", "link", "del", vethOut_});
  (void)sh({"ip", "netns", "del", ns_});
  std::error_code ec;
  fs::remove_all("/etc/netns/" + ns_, ec);
  // claimSubnet never returns 0, so 0 means that nothing was claimed.
  if (claimed_ != 0) {
    fs::remove_all(subnetClaim(claimed_), ec);
  }
}

void Stand::startBackend() {
  devbackend::Options o;
  o.host = hostAddr_;
  // 0 on the first start; the port the server then reports is kept below, so a later start asks
  // for the same one and a config.toml already published still holds.
  o.port = backendPort_;
  backend_ = std::make_unique<devbackend::Server>(o);
  std::string why;
  if (!backend_->start(&why)) {
    throw std::runtime_error("the reference backend did not start: " + why);
  }
  backendPort_ = backend_->port();
}

// Keeps the server object, so backend() stays usable while stopped. startBackend replaces it, and
// references taken earlier are then no longer valid.
void Stand::stopBackend() { backend_->stop(); }

void Stand::publish(const std::string& rel, const std::string& data) {
  writeFile(repo_.path() / rel, data);
  sign(rel);
}

// Signs the file as it stands in the repository, so it must be written first and signed again
// after each intended change.
void Stand::sign(const std::string& rel) {
  const std::string pki = KRYVANE_DEV_PKI;
  must({std::string(KRYVANE_SOURCE_DIR) + "/scripts/openssl_sign.sh", (repo_.path() / rel).string(),
        pki + "/signer.key", pki + "/chain.pem"});
}

void Stand::tamper(const std::string& rel, const std::string& data) { writeFile(repo_.path() / rel, data); }

// Needs the backend's port, so the backend must have been started. `extra` comes last, where it
// can open a TOML table without drawing the three keys above into it.
void Stand::publishSite(const std::string& extra) {
  publish("config.toml",
          fmt::format("host = \"{}:{}\"\nnoTLS = true\nnetwork = \"{}\"\n{}", hostAddr_, backendPort_, subnet_, extra));
}

// Release "1.2" and subvariant "x" give "1.2/amd64/windows/<variant>_x"; with both empty it is
// "amd64/windows/<variant>".
std::string Stand::controllerFolder(const std::string& release, const std::string& subvariant) {
  std::string folder = release.empty() ? "" : release + "/";
  folder += fmt::format("amd64/windows/{}", KRYVANE_VARIANT);
  if (!subvariant.empty()) {
    folder += "_" + subvariant;
  }
  return folder;
}

void Stand::publishController(const std::string& release, const std::string& subvariant, size_t padBytes) {
  std::string bytes = readText(KRYVANE_STANDIN);
  bytes.append(padBytes, '\0');  // bytes after the program change nothing it does
  const std::string rel = controllerFolder(release, subvariant) + "/controller.exe";
  writeFile(repo_.path() / rel, bytes);
  sign(rel);
}

void Stand::writeLocalConfig(const std::string& text, const std::string& prefix) {
  writeFile(install_.path() / (prefix.empty() ? "controller.toml" : prefix + "-controller.toml"), text);
}

std::string Stand::readLocalConfig(const std::string& prefix) const {
  return readText(install_.path() / (prefix.empty() ? "controller.toml" : prefix + "-controller.toml"));
}

// Replaces any stateDir in `config`, because standinEvents looks for the event file in that
// folder.
void Stand::setStandin(nlohmann::json config) {
  config["stateDir"] = (state_.path() / "standin").string();
  writeFile(state_.path() / "standin.json", config.dump());
}

std::vector<nlohmann::json> Stand::standinEvents() const {
  std::vector<nlohmann::json> out;
  std::ifstream f(state_.path() / "standin" / "events.jsonl");
  for (std::string line; std::getline(f, line);) {
    if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded()) {
      out.push_back(j);
    }
  }
  return out;
}

size_t Stand::standinCount(const std::string& event) const {
  size_t n = 0;
  for (const auto& e : standinEvents()) {
    n += e.value("event", "") == event ? 1U : 0U;
  }
  return n;
}

// Call it once per stand: copying a file or making a link over an existing one throws.
// fips-install runs last, when the files are in place.
void Stand::installFIPS() {
  const fs::path dir = install_.path();
  fs::create_directories(dir / "lib64" / "ossl-modules");
  if (std::string(KRYVANE_FIPS_MODULE).empty()) {
    throw std::runtime_error("no FIPS provider module: run scripts/build-fips-module");
  }
  fs::copy_file(KRYVANE_FIPS_MODULE, dir / "lib64" / "ossl-modules" / "fips.so");
  for (const char* f : {"openssl.cnf", "fipsinstall-no-config.cnf"}) {
    fs::copy_file(fs::path(KRYVANE_SOURCE_DIR) / "packaging" / f, dir / f);
  }
  fs::create_symlink("/usr/bin/openssl", dir / "openssl");
  must({(dir / "kryvane-vm-svc").string(), "fips-install"});
}

void Stand::startStub(const std::vector<std::string>& extraEnv, const std::vector<std::string>& args) {
  StartOptions how;
  how.extraEnv = extraEnv;
  how.args = args;
  startStub(how);
}

// Runs a bash script that writes its own process id and then becomes `env` and the program by
// exec, so the id in the file stays the program's. Paths, variables and arguments travel as
// positional parameters, which spares them shell quoting: $0 is the id file, $1 the program, then
// the variables, then the arguments.
void Stand::startStub(const StartOptions& how) {
  const std::vector<std::string>& extraEnv = how.extraEnv;
  const std::vector<std::string>& args = how.args;
  fs::remove(work_.path() / "pid");  // the one of an earlier start
  const fs::path out = work_.path() / "stdout";
  // Truncated, so output() and the waits on it see this start alone.
  auto writer = platform::openFileWriter(out.string(), platform::OpenMode::Truncate);
  if (!writer.ok()) {
    throw std::runtime_error(writer.error().text());
  }
  std::vector<std::string> env = {
      "KRYVANE_DMI_DIR=" KRYVANE_SMBIOS_FIXTURE,
      "KRYVANE_STANDIN_CONFIG=" + (state_.path() / "standin.json").string(),
      "TMPDIR=" + tmp_.path().string(),
  };
  // `env` applies assignments in order, so an entry of extraEnv overrides the stand's own variable
  // of that name.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::string script = "echo $$ > \"$0\"; ";
  if (how.ignoreSIGCHLD) {
    script += "trap '' CHLD; ";  // bash passes an ignored signal on through exec
  }
  if (!how.stdoutPath.empty()) {
    // Opening a FIFO waits for a reader, but the id is already written, so stubPid works
    // meanwhile. The path becomes script text, so it must not contain quotes or dollar signs.
    script += "exec >\"" + how.stdoutPath + "\"; ";
  }
  script += "exec env";
  for (size_t i = 0; i < env.size(); ++i) {
    script += fmt::format(" \"${{{}}}\"", i + 2);  // braces: $10 would be $1 and a 0
  }
  script += " \"$1\"";
  for (size_t i = 0; i < args.size(); ++i) {
    // With the three variables above and `debug` alone, the variables are ${2} to ${4} and `debug`
    // is ${5}: 3 + 2 + 0.
    script += fmt::format(" \"${{{}}}\"", env.size() + 2 + i);
  }
  platform::ProcessSpec spec;
  spec.program = "ip";
  spec.args = {"netns",
               "exec",
               ns_,
               "bash",
               "-c",
               script,
               (work_.path() / "pid").string(),
               (install_.path() / "kryvane-vm-svc").string()};
  spec.args.insert(spec.args.end(), env.begin(), env.end());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.workDir = work_.path().string();
  spec.stdoutTo = *writer;
  spec.stderrTo = *writer;
  stub_ = std::make_shared<platform::Process>(spec);
  if (Error e = stub_->start()) {
    throw std::runtime_error(e.text());
  }
  auto p = stub_;
  // The lambda's copy keeps the process object alive while it waits. A future from std::async
  // blocks when its last holder lets go, so a second startStub waits here until the earlier
  // program has ended.
  stubExit_ = std::async(std::launch::async, [p] { return p->wait(); }).share();
}

Stand::Run Stand::runProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                             std::chrono::milliseconds limit, const std::string& closeFds) const {
  // `env -i` drops everything inherited, so the program sees these variables and extraEnv alone;
  // the PATH passed to runProgram below serves `ip` itself.
  std::vector<std::string> cmd = {"netns",
                                  "exec",
                                  ns_,
                                  "env",
                                  "-i",
                                  "PATH=" KRYVANE_SOURCE_DIR "/tools/powershell-standin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "KRYVANE_DMI_DIR=" KRYVANE_SMBIOS_FIXTURE,
                                  "TMPDIR=" + tmp_.path().string()};
  cmd.insert(cmd.end(), extraEnv.begin(), extraEnv.end());
  if (!closeFds.empty()) {
    // The shell closes them and then becomes the program.
    cmd.insert(cmd.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + closeFds});
  }
  // After a `-c` script the next word is $0 and the rest are "$@", so the same order works with
  // and without the shell.
  cmd.push_back((install_.path() / "kryvane-vm-svc").string());
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto ip = platform::lookPath("ip");
  if (!ip.ok()) {
    throw std::runtime_error(ip.error().text());
  }
  auto [ctx, cancel] = withTimeout(Context::background(), limit);
  auto r = platform::runProgram(ctx, *ip, cmd, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, std::chrono::seconds(2));
  // `finished` comes from the context, not from the exit code, which a killed program may leave
  // unclear.
  return Run{r.out, r.err, r.exitCode, !ctx.done()};
}

std::string Stand::backendAddress() const { return fmt::format("{}:{}", hostAddr_, backendPort_); }

std::string Stand::output() const { return readText(work_.path() / "stdout"); }

bool Stand::waitCount(const std::string& text, size_t n, std::chrono::milliseconds limit) const {
  auto until = Clock::now() + limit;
  for (;;) {
    std::string out = output();
    size_t seen = 0;
    // Moves on by one character, so overlapping matches count: "aa" is seen three times in "aaaa".
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
      ++seen;
    }
    if (seen >= n) {
      return true;
    }
    // Checked after the count, so even a limit of zero looks at the output once.
    if (Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Stand::waitOutput(const std::string& text, std::chrono::milliseconds limit) const {
  return waitCount(text, 1, limit);
}

// startStub doesn't clear the event file, so `n` may have to include events from an earlier start.
bool Stand::waitStandin(const std::string& event, size_t n, std::chrono::milliseconds limit) const {
  auto until = Clock::now() + limit;
  while (standinCount(event) < n) {
    if (Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int Stand::stubPid() const {
  for (int i = 0; i < 500; ++i) {
    std::string pid = readText(work_.path() / "pid");
    // The newline is written last, so an id without it may be cut short. 500 tries 10 ms apart
    // give the program about 5 seconds.
    if (!pid.empty() && pid.back() == '\n') {
      return std::stoi(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the program wrote no process id");
}

void Stand::interruptStub() { signalStub("INT"); }

// The id holds out here as well, since `ip netns` separates networks, not process ids. Throws when
// the process is already gone.
void Stand::signalStub(const std::string& signal) { must({"kill", "-" + signal, std::to_string(stubPid())}); }

// Needs an earlier startStub. After the kill it waits without a limit, so the program has ended on
// either return; the shared future lets a later call read the same result again.
std::optional<Error> Stand::waitStub(std::chrono::milliseconds limit) {
  if (stubExit_.wait_for(limit) != std::future_status::ready) {
    (void)stub_->kill();
    stubExit_.wait();
    return std::nullopt;
  }
  return stubExit_.get();
}

bool Stand::tempRootEmpty() const { return fs::is_empty(tmp_.path()); }

// Matches command lines that begin with a path under the temporary root; joining "" adds the final
// slash, so "/tmp/a1" doesn't match "/tmp/a12/x". pgrep exits with an error when it finds nothing.
bool Stand::standinRunning() const { return !sh({"pgrep", "-f", "^" + (tmp_.path() / "").string()}).err; }

}  // namespace kryvane::e2e
