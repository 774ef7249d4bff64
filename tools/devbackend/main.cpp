// kryvane-devbackend: the reference backend as a program, for the demo and
// the end-to-end tests.
//
//   kryvane-devbackend [-listen 127.0.0.1:PORT] [-tls-cert FILE -tls-key FILE] [-port-file FILE]
//                      [-admin-port PORT] [-admin-port-file FILE]
//
// With port 0 (the default) it picks a free port; -port-file receives the
// port once it listens. The admin interface listens on 127.0.0.1 only, on
// -admin-port (default: a free port, written to -admin-port-file). It runs
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "devbackend.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return false;
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

int usage() {
  std::cerr << "usage: kryvane-devbackend [-listen HOST:PORT] [-tls-cert FILE -tls-key FILE] [-port-file FILE] "
               "[-admin-port PORT] [-admin-port-file FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kryvane::devbackend::Options opts;
  std::string certFile;
  std::string keyFile;
  std::string portFile;
  std::string adminPortFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) {
      a = a.substr(1);
    }
    if (i + 1 >= argc) {
      return usage();
    }
    std::string v = argv[++i];
    if (a == "-listen") {
      auto colon = v.rfind(':');
      if (colon == std::string::npos) {
        return usage();
      }
      opts.host = v.substr(0, colon);
      opts.port = std::stoi(v.substr(colon + 1));
    } else if (a == "-tls-cert") {
      certFile = v;
    } else if (a == "-tls-key") {
      keyFile = v;
    } else if (a == "-port-file") {
      portFile = v;
    } else if (a == "-admin-port") {
      opts.adminPort = std::stoi(v);
    } else if (a == "-admin-port-file") {
      adminPortFile = v;
    } else {
      return usage();
    }
  }
  if (!certFile.empty() || !keyFile.empty()) {
    if (!readFile(certFile, opts.tlsCertPEM) || !readFile(keyFile, opts.tlsKeyPEM)) {
      std::cerr << "kryvane-devbackend: cannot read the TLS certificate or key\n";
      return 1;
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  kryvane::devbackend::Server server(opts);
  std::string why;
  if (!server.start(&why)) {
    std::cerr << "kryvane-devbackend: " << why << "\n";
    return 1;
  }
  // Written under a temporary name and renamed, so a reader never sees half a number.
  auto writePort = [](const std::string& file, int port) {
    if (file.empty()) {
      return;
    }
    std::string tmp = file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), file.c_str());
  };
  writePort(adminPortFile, server.adminPort());
  writePort(portFile, server.port());
  std::cout << "kryvane-devbackend listening on " << server.baseURL() << ", admin on " << server.adminBaseURL()
            << std::endl;
  while (stopRequested == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  server.stop();
  return 0;
}
