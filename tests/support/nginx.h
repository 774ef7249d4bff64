// nginx as a test file server: started with a generated configuration on a
// free loopback port, serving one directory, stopped when the object goes.
//
// The access log lines read
//   METHOD URI STATUS BODY_BYTES "IF_NONE_MATCH" "IF_MODIFIED_SINCE" CONNECTION
// so that tests and benchmarks can count requests, bodies and connections.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace kryvane::testsupport {

struct NginxOptions {
  std::string root = {};  // directory served at /
  // PEM texts; when both are set the server speaks TLS (and HTTP/2).
  std::string tlsCertPEM = {};
  std::string tlsKeyPEM = {};
  bool http2 = true;
  std::string serverConfig = {};  // extra directives inside server { }
  std::string httpConfig = {};    // extra directives inside http { }
  // Where it listens: a free loopback port unless both are given.
  std::string listenAddress = "127.0.0.1";
  int port = 0;
  // A command that nginx runs under ({"ip", "netns", "exec", NAME}).
  std::vector<std::string> launcher = {};
};

class Nginx {
 public:
  // Starts nginx; throws std::runtime_error with its output on failure.
  explicit Nginx(NginxOptions opts);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  [[nodiscard]] std::string baseURL() const;
  // "ADDRESS:PORT"
  [[nodiscard]] std::string hostPort() const;
  // Access log lines written so far (waits briefly for lines still being
  // written when `atLeast` is given).
  [[nodiscard]] std::vector<std::string> accessLog(size_t atLeast = 0) const;

 private:
  NginxOptions opts_;
  TempDir dir_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace kryvane::testsupport
