// The client of the platform backend's HTTP/JSON interface, as the service
// uses it: the calls it makes, the options a client is made with, and the
// factory. The implementation (clientImpl, with the VM session and its
// renewal, one JSON exchange and the websocket dial) is the module's own.
//
// Every operation exists twice: one taking a Context (named ...Context),
// whose end aborts the request, and one without, which never gives up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/jsonread.h"
#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "trust/openssl/ossl.h"

namespace kryvane::backend {

// The error of a client made without a host.
const Error& ErrNoHost();

struct SessionKeepAliveCredentials {
  std::string UUID = {};                                 // the VM's ID
  std::shared_ptr<const trust::ossl::Key> PrivKey = {};  // the VM's RSA private key
};

struct Options {
  std::string Host = {};  // host[:port], used when BaseURL is empty
  bool NoTLS = false;
  std::string BaseURL = {};  // http://host or https://host, one optional trailing "/"
  std::chrono::milliseconds Timeout{0};
  std::chrono::milliseconds ResponseHeaderTimeout{0};
  int ChunkWindow = 0;  // values of 0 or below mean 4
  std::string SessionCookie = {};
  std::string SessionCookieName = {};
  std::optional<std::string> TrustedCertificatesPEM = {};
  std::shared_ptr<const SessionKeepAliveCredentials> SKACredentials = {};
};

// Fills the caller's record from the answer's first JSON value.
using ResultDecoder = std::function<Error(const Json&)>;

// The operations the service uses; the poller depends on this interface.
class Client {
 public:
  virtual ~Client() = default;
  virtual Error GetPreregParamsContext(const Context& ctx, const std::string& uuid, const ResultDecoder& res) = 0;
  virtual Result<VMRegistration> RegisterVMContext(const Context& ctx, const VMRegistrationRequest& req) = 0;
  virtual Error GetVMMessageContext(const Context& ctx, const std::string& vmID, const ResultDecoder& res) = 0;

  Error GetPreregParams(const std::string& uuid, const ResultDecoder& res) {
    return GetPreregParamsContext(Context::background(), uuid, res);
  }
  Result<VMRegistration> RegisterVM(const VMRegistrationRequest& req) {
    return RegisterVMContext(Context::background(), req);
  }
  Error GetVMMessage(const std::string& vmID, const ResultDecoder& res) {
    return GetVMMessageContext(Context::background(), vmID, res);
  }
};

// Makes a client (a clientImpl); fails without a host or with a base URL
// of another form.
Result<std::shared_ptr<Client>> newClientImpl(const Options& opts);

}  // namespace kryvane::backend
