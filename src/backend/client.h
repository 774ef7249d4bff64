// The client of the platform backend's HTTP/JSON interface: how a client is
// made from a host name, one JSON exchange, the error value of a failed
// exchange, the VM session with its renewal, and the VM endpoints.
//
// Every operation exists twice: one taking a Context (named ...Context),
// whose end aborts the request, and one without, which never gives up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/jsonread.h"
#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/client.h"
#include "http/websocket.h"
#include "trust/openssl/ossl.h"

namespace kryvane::backend {

// The error of a client made without a host.
const Error& ErrNoHost();

inline constexpr const char* baseURLRegex = "^(https?)://([^/]+)/?$";
inline constexpr std::chrono::minutes sessionRenewalMargin{5};
inline constexpr int defaultClientTokenLength = 16;
inline constexpr std::chrono::seconds wsHandshakeTimeout{45};

// The payload of a failed dialWS: the URL it dialled. The cause (a
// transport error, a context's end, or http::HandshakeError with the
// server's answer) follows in the chain.
struct WSDialError {
  std::string url;
};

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

struct RequestOpts {
  std::string Session = {};  // sent as the session cookie instead of the stored one
  bool NoSKA = false;        // no automatic session renewal for this request
  bool NoWSS = false;
};

// Fills the caller's record from the answer's first JSON value.
using ResultDecoder = std::function<Error(const Json&)>;

struct ChallengeOpts {
  const SessionChallenge* Challenge = nullptr;
  const trust::ossl::Key* Key = nullptr;
  int SaltLength = 0;   // 0: the digest length, 32
  int TokenLength = 0;  // 0: 16 bytes
  std::optional<std::vector<std::string>> MFATokens = {};
};

// The answer for a VM login challenge: SHA-256 over the server token and a
// fresh client token, signed with RSA-PSS.
Result<SessionChallengeResponse> GenerateChallengeResponse(const ChallengeOpts& opts);

// "ws://host" or "wss://host" for a base URL.
Result<std::string> getWSURLFromURL(const std::string& baseURL);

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

class clientImpl : public Client {
 public:
  Error GetPreregParamsContext(const Context& ctx, const std::string& uuid, const ResultDecoder& res) override;
  Result<VMRegistration> RegisterVMContext(const Context& ctx, const VMRegistrationRequest& req) override;
  Error GetVMMessageContext(const Context& ctx, const std::string& vmID, const ResultDecoder& res) override;

  // One JSON exchange: `payload` (may be null) is sent as JSON, a non-2xx
  // answer becomes an ErrorResponse, and `result` (may be null) is filled
  // from the answer's first JSON value.
  Error doRoundTripJSON(const Context& ctx, const std::string& method, const std::string& path, const Json* payload,
                        const ResultDecoder* result, const RequestOpts* opts);

  // VM login.
  Result<SessionChallenge> RequestVMSessionContext(const Context& ctx, const std::string& vmID);
  Result<VMAuthenticationSuccess> SendVMChallengeResponseContext(const Context& ctx,
                                                                 const SessionChallengeResponse& response);
  Result<VMAuthenticationSuccess> SimpleVMAuthenticationContext(const Context& ctx, const std::string& vmID,
                                                                const trust::ossl::Key& key);
  // A websocket connection to `path` under the websocket base URL (the
  // http(s) base URL when opts has NoWSS), with the session cookie, over
  // the client's transport (its proxy, TLS roots and limits).
  Result<http::WebSocket> dialWS(const Context& ctx, const std::string& path, const RequestOpts* opts);

  // GET /session: the session the backend sees for this client.
  Result<SessionInfo> GetSessionContext(const Context& ctx, bool renew);

  void SetSession(const SessionInfo& info);
  void ClearSession();
  [[nodiscard]] std::optional<SessionInfo> session() const;

  [[nodiscard]] const std::string& baseURL() const { return kryvaneBaseURL; }
  [[nodiscard]] const std::string& baseWSURL() const { return kryvaneBaseWSURL; }
  [[nodiscard]] bool usesTLS() const { return useTLS; }
  [[nodiscard]] const std::string& cookieName() const { return sessionCookieName; }
  [[nodiscard]] int window() const { return chunkWindow; }
  [[nodiscard]] const http::Client& transport() const { return httpCli; }

 private:
  friend Result<std::shared_ptr<clientImpl>> newClientImpl(const Options& opts);
  clientImpl(http::Client cli) : httpCli(std::move(cli)) {}  // NOLINT(google-explicit-constructor)

  std::optional<std::pair<std::string, std::string>> getSessionCookie(const RequestOpts* opts);
  [[nodiscard]] bool sessionValid() const;
  Error renewSession();
  Error requestSession();
  Result<http::Request> newRequest(const std::string& method, const std::string& path, std::optional<std::string> body,
                                   const RequestOpts* opts);

  http::Client httpCli;
  std::string kryvaneHost;
  std::string kryvaneBaseURL;
  std::string kryvaneBaseWSURL;
  bool useTLS = false;
  std::string sessionCookieName;
  std::shared_ptr<const SessionKeepAliveCredentials> skaCredendials;
  http::WebSocketOptions wsDialer;  // with httpCli: the websocket dialer
  int chunkWindow = 4;
  mutable std::shared_mutex mutSession;
  std::optional<SessionInfo> sessionInfo;
  std::mutex mutRenew;
};

// Makes a client; fails without a host or with a base URL of another form.
Result<std::shared_ptr<clientImpl>> newClientImpl(const Options& opts);

}  // namespace kryvane::backend
