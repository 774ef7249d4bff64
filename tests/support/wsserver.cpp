/*
 * Starts a websocket server and a Squid proxy as separate processes and ties each one's life to a
 * C++ object. Both classes deal with their process through files in a temporary directory:
 * settings go in, and ports, pid files and logs are read back by polling. A constructor returns
 * only once the file that signals a start has appeared, and a destructor asks for the end and
 * waits a bounded time for its sign. Paths passed to the programs go through hostPath, while this
 * process opens the same files by its own path.
 */
#include "support/wsserver.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "platform/net.h"
#include "platform/process.h"

namespace kryvane::testsupport {

namespace {

// A path as the Linux programs see it: Wine keeps temporary files on drive
// Z:, the Linux root.
std::string hostPath(std::string path) {
  // Z:\tmp\a becomes /tmp/a. A path without the drive prefix comes back unchanged.
  if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') {
    path.erase(0, 2);
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
  }
  return path;
}

// Polls until the file's existence equals `present`, so it can wait for a file to appear or to
// vanish. 1000 tries 10 ms apart give about ten seconds before false.
bool waitFor(const std::filesystem::path& p, bool present) {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(p) == present) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

WSServer::WSServer(const std::string& certPEM, const std::string& keyPEM) {
  const std::string dir = hostPath(dir_.path().string());
  std::vector<std::string> args = {KRYVANE_WSSERVER_SCRIPT, dir};
  if (!certPEM.empty()) {
    writeFile(dir_.path() / "server.crt", certPEM);
    writeFile(dir_.path() / "server.key", keyPEM);
    args.push_back(dir + "/server.crt");
    args.push_back(dir + "/server.key");
  }
  auto r = platform::runCombinedOutput(Context::background(), "/usr/bin/python3", args, dir_.path().string());
  // A launch without an error is not enough: the port numbers come from this file, so it must
  // exist before it is read.
  if (r.err || !waitFor(dir_.path() / "ports", true)) {
    throw std::runtime_error("websocket server did not start: " + (r.err ? r.err.text() : std::string()) + " " +
                             r.output + " " + readFile(dir_.path() / "server.log"));
  }
  std::istringstream in(readFile(dir_.path() / "ports"));
  in >> port_ >> tlsPort_;
}

WSServer::~WSServer() {
  // The stop file is the request and "ended" the answer. The wait comes first because dir_ is
  // destroyed right after this body.
  writeFile(dir_.path() / "stop", "");
  waitFor(dir_.path() / "ended", true);
}

std::string WSServer::url(const std::string& path) const { return fmt::format("ws://127.0.0.1:{}{}", port_, path); }

std::string WSServer::tlsURL(const std::string& path, const std::string& host) const {
  return fmt::format("wss://{}:{}{}", host, tlsPort_, path);
}

Squid::Squid(const std::vector<std::pair<std::string, std::string>>& hosts) {
  const std::string dir = hostPath(dir_.path().string());
  std::string hostsText;
  for (const auto& [name, address] : hosts) {
    hostsText += fmt::format("{} {}\n", address, name);
  }
  writeFile(dir_.path() / "hosts", hostsText);
  std::string lastOutput;
  // Another process can take the free port before squid binds it, so a failed start is tried again
  // with a new port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = platform::freeLoopbackPort();
    if (!port.ok()) {
      throw std::runtime_error(port.error().text());
    }
    writeFile(dir_.path() / "squid.conf", fmt::format(R"(http_port 127.0.0.1:{1}
visible_hostname kryvane-test
hosts_file {0}/hosts
dns_nameservers 127.0.0.1
pid_filename {0}/squid.pid
cache_log {0}/cache.log
access_log stdio:{0}/access.log
coredump_dir {0}
cache deny all
cache_mem 0 MB
pinger_enable off
shutdown_lifetime 0 seconds
http_access allow all
)",
                                                      dir, *port));
    // Started as root, squid works as the "proxy" user, which must reach
    // its files.
    std::string script = fmt::format(
        "cd '{0}' && if [ \"$(id -u)\" = 0 ]; then chown -R proxy '{0}'; fi && "
        "exec /usr/sbin/squid -f '{0}/squid.conf' -n kryvane{1}",
        dir, *port);
    auto r = platform::runCombinedOutput(Context::background(), "/bin/sh", {"-c", script}, dir_.path().string());
    if (!r.err && waitFor(dir_.path() / "squid.pid", true)) {
      port_ = *port;
      // The pid file comes before the listening socket.
      for (int i = 0; i < 500 && readFile(dir_.path() / "cache.log").find("Accepting HTTP") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    }
    lastOutput = (r.err ? r.err.text() : std::string("no pid file")) + ": " + r.output;
  }
  throw std::runtime_error("squid did not start: " + lastOutput);
}

Squid::~Squid() {
  if (port_ == 0) {
    return;
  }
  const std::string dir = hostPath(dir_.path().string());
  // The configuration and the -n name must equal those of the start, or the signal would not reach
  // this instance.
  auto r = platform::runCombinedOutput(
      Context::background(), "/usr/sbin/squid",
      {"-f", dir + "/squid.conf", "-n", fmt::format("kryvane{}", port_), "-k", "interrupt"}, dir_.path().string());
  (void)r;
  waitFor(dir_.path() / "squid.pid", false);
}

std::string Squid::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Waits up to about three seconds for `atLeast` lines, then returns what there is, so a caller
// must still check the size. With 0 the first read is enough.
std::vector<std::string> Squid::accessLog(size_t atLeast) const {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    // Each pass reads the log from its beginning; without this the earlier lines would be counted
    // twice.
    lines.clear();
    std::istringstream in(readFile(dir_.path() / "access.log"));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    if (lines.size() >= atLeast) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

}  // namespace kryvane::testsupport
