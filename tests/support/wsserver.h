// Real servers for websocket tests, each a Linux program on loopback (a
// test built for Windows starts them from Wine too):
//   WSServer  Debian's python3-websockets running wsserver.py (see its paths
//             there), plain and, with a certificate, TLS;
//   Squid     an HTTP proxy that tunnels CONNECT and resolves the host names
//             it is given from a hosts file of its own, so a test can reach a
//             loopback server by a name that is not loopback.
// Both are stopped and waited for when the object goes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace kryvane::testsupport {

class WSServer {
 public:
  // Throws std::runtime_error when the server does not start.
  explicit WSServer(const std::string& certPEM = {}, const std::string& keyPEM = {});
  ~WSServer();
  WSServer(const WSServer&) = delete;
  WSServer& operator=(const WSServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int tlsPort() const { return tlsPort_; }
  // "ws://127.0.0.1:PORT" + path
  [[nodiscard]] std::string url(const std::string& path) const;
  // "wss://HOST:TLSPORT" + path
  [[nodiscard]] std::string tlsURL(const std::string& path, const std::string& host = "localhost") const;

 private:
  TempDir dir_;
  int port_ = 0;
  int tlsPort_ = 0;
};

class Squid {
 public:
  // `hosts`: name and address pairs the proxy resolves. Throws
  // std::runtime_error when squid does not start.
  explicit Squid(const std::vector<std::pair<std::string, std::string>>& hosts);
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string url() const;
  // The access log's lines ("... TCP_TUNNEL/200 ... CONNECT host:port ...").
  [[nodiscard]] std::vector<std::string> accessLog(size_t atLeast = 0) const;

 private:
  TempDir dir_;
  int port_ = 0;
};

}  // namespace kryvane::testsupport
