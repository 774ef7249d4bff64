#include "support/nginx.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "platform/net.h"
#include "platform/process.h"

namespace kryvane::testsupport {

namespace {

// nginx is a Linux program. A test built for Windows runs under Wine, which
// starts Linux programs too, and keeps its temporary files on drive Z:
// (the Linux root): nginx gets those paths in their Linux form.
std::string hostPath(std::string path) {
  if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') {
    path.erase(0, 2);
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
  }
  return path;
}

// "nginx" in PATH, or the program KRYVANE_NGINX names (the Windows test
// stage names the Linux path, which Windows' PATH does not hold).
std::string nginxProgram() {
  const char* p = std::getenv("KRYVANE_NGINX");  // NOLINT(concurrency-mt-unsafe): read-only in tests
  return p != nullptr && *p != '\0' ? p : "nginx";
}

std::string configText(const NginxOptions& o, const std::string& dir, int port, bool tls) {
  std::string listen =
      fmt::format("listen {}:{}{}{};", o.listenAddress, port, tls ? " ssl" : "", tls && o.http2 ? " http2" : "");
  std::string tlsConf;
  if (tls) {
    tlsConf = fmt::format(
        "ssl_certificate {0}/server.crt; ssl_certificate_key {0}/server.key; "
        "ssl_protocols TLSv1.2 TLSv1.3; ssl_session_cache shared:kryvane:1m;",
        dir);
  }
  return fmt::format(R"(daemon on;
pid {0}/nginx.pid;
error_log {0}/error.log;
worker_processes 1;
events {{ worker_connections 256; }}
http {{
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  log_format counting '$request_method $uri $status $body_bytes_sent "$http_if_none_match" "$http_if_modified_since" $connection';
  access_log {0}/access.log counting;
  default_type application/octet-stream;
  keepalive_requests 10000;
  {4}
  server {{
    {1}
    {2}
    server_name localhost;
    root {3};
    {5}
  }}
}}
)",
                     dir, listen, tlsConf, hostPath(o.root), o.httpConfig, o.serverConfig);
}

}  // namespace

Nginx::Nginx(NginxOptions opts) : opts_(std::move(opts)) {
  const std::string dir = hostPath(dir_.path().string());
  tls_ = !opts_.tlsCertPEM.empty() && !opts_.tlsKeyPEM.empty();
  std::filesystem::create_directories(dir_.path() / "tmp");
  if (tls_) {
    writeFile(dir_.path() / "server.crt", opts_.tlsCertPEM);
    writeFile(dir_.path() / "server.key", opts_.tlsKeyPEM);
  }
  std::string lastOutput;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = opts_.port != 0 ? Result<int>(opts_.port) : platform::freeLoopbackPort();
    if (!port.ok()) {
      throw std::runtime_error(port.error().text());
    }
    writeFile(dir_.path() / "nginx.conf", configText(opts_, dir, *port, tls_));
    std::vector<std::string> cmd = opts_.launcher;
    cmd.push_back(nginxProgram());
    cmd.emplace_back("-c");
    cmd.push_back(dir + "/nginx.conf");
    cmd.emplace_back("-p");
    cmd.push_back(dir);
    auto r =
        platform::runCombinedOutput(Context::background(), cmd[0], {cmd.begin() + 1, cmd.end()}, dir_.path().string());
    // A Linux program started from Wine is not waited for: the master's pid
    // file says when it listens.
    for (int i = 0; i < 500 && !r.err && !std::filesystem::exists(dir_.path() / "nginx.pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!r.err && std::filesystem::exists(dir_.path() / "nginx.pid")) {
      port_ = *port;
      return;
    }
    lastOutput = (r.err ? r.err.text() : std::string("no pid file")) + ": " + r.output + " " +
                 readFile(dir_.path() / "error.log");
  }
  throw std::runtime_error("nginx did not start: " + lastOutput);
}

Nginx::~Nginx() {
  if (port_ == 0) {
    return;
  }
  const std::string dir = hostPath(dir_.path().string());
  auto r = platform::runCombinedOutput(Context::background(), nginxProgram(),
                                       {"-c", dir + "/nginx.conf", "-p", dir, "-s", "stop"}, dir_.path().string());
  (void)r;
  // The master removes its pid file when it has ended.
  for (int i = 0; i < 500 && std::filesystem::exists(dir_.path() / "nginx.pid"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Nginx::baseURL() const {
  return fmt::format("{}://{}:{}", tls_ ? "https" : "http", opts_.listenAddress, port_);
}

std::string Nginx::hostPort() const { return fmt::format("{}:{}", opts_.listenAddress, port_); }

std::vector<std::string> Nginx::accessLog(size_t atLeast) const {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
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
