// The reference backend: a small HTTP/JSON server that answers the VM
// endpoints, the VM session endpoints and GET /info the way the platform
// backend does, with an admin interface to set it up and to inject faults.
//
// Malformed requests (not JSON, not an object, members of the wrong type)
// get 400 with the backend's error body.
//
// Endpoints
//   GET  /vm/machines/{uuid}/params     the VM's preregistration parameters (404 when none)
//   POST /vm/internal/register          registers a VM, answers with its owner
//   GET  /vm/internal/receive/{uuid}    the next queued control message, or "noMessage"
//   POST /session/new/vm                a challenge for a registered VM
//   POST /session/response/vm           checks the RSA-PSS answer, opens a session
//   GET  /session                       the session named by the KX_AUTH cookie (401 when none)
//   GET  /info                          {"version": ...}
// Admin (same process state; a server of its own that listens on
// 127.0.0.1 only, since it has no authentication; the API server does not
// answer these paths):
//   PUT  /admin/vms/{uuid}/params         body: the parameters' JSON
//   PUT  /admin/vms/{uuid}/registration   body: members merged into the registration answer
//   POST /admin/vms/{uuid}/messages       body: a control message's JSON, queued
//   GET  /admin/registrations             every registration body received, in order
//   GET  /admin/requests                  every request: method, path, headers, body
//   POST /admin/faults                    body: a Fault as JSON (see below)
//   PUT  /admin/info                      body: the /info answer
//   PUT  /admin/session                   body: {"lifetimeSeconds": N}
//   GET  /admin/stats                     requests, connections, logins
//   POST /admin/reset                     forgets everything but the owner key
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kryvane::devbackend {

// A fault for the next `count` requests whose path starts with `path`.
//   status:   answer `status` with `body` of `contentType`
//   delay:    wait `delayMs` before the answer headers, then answer normally
//   truncate: announce a longer body than `body`, send `body`, close
//   slow:     send `body` one byte every `delayMs`
struct Fault {
  std::string path = {};
  std::string mode = "status";
  int status = 500;
  std::string body = {};
  std::string contentType = "application/json";
  int delayMs = 0;
  int count = 1;
};
Fault faultFromJSON(const nlohmann::json& j);

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // PEM texts; when both are set the server speaks TLS. The certificate
  // text may carry the chain after the server's certificate.
  std::string tlsCertPEM = {};
  std::string tlsKeyPEM = {};
  int keepAliveSeconds = 120;
  int adminPort = 0;  // on 127.0.0.1; 0: any free port
};

struct Stats {
  long requests = 0;
  long connections = 0;  // distinct client connections seen
  long logins = 0;       // sessions opened
};

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves in a thread of its own; false with a reason on failure.
  bool start(std::string* why = nullptr);
  void stop();
  [[nodiscard]] int port() const;
  [[nodiscard]] std::string hostPort() const;
  [[nodiscard]] std::string baseURL() const;
  [[nodiscard]] int adminPort() const;
  [[nodiscard]] std::string adminBaseURL() const;  // http://127.0.0.1:PORT

  // The admin interface, in process.
  void setPreregParams(const std::string& uuid, const nlohmann::json& params);
  void setRegistrationReply(const std::string& uuid, const nlohmann::json& members);
  void queueMessage(const std::string& uuid, const nlohmann::json& message);
  void addFault(const Fault& f);
  void setInfo(const nlohmann::json& info);
  void setSessionLifetime(int seconds);
  [[nodiscard]] std::vector<nlohmann::json> registrations() const;
  [[nodiscard]] nlohmann::json requests() const;
  [[nodiscard]] Stats stats() const;
  // The owner's public key as the registration answer carries it.
  [[nodiscard]] nlohmann::json ownerPublicKey() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kryvane::devbackend
