// The backend client's implementation (clientImpl), internal to the module:
// the calls the service makes through Client, and the ones only this
// module's code and tests reach (one JSON exchange, the VM login, the
// websocket dial, the stored session). Others make one with newClientImpl
// (client.h) and hold it as a Client.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/client.h"
#include "http/client.h"
#include "http/websocket.h"

namespace kryvane::backend {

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

struct RequestOpts {
  std::string Session = {};  // sent as the session cookie instead of the stored one
  bool NoSKA = false;        // no automatic session renewal for this request
  bool NoWSS = false;
};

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

class clientImpl : public Client {
 public:
  // What newClientImpl makes, as itself.
  static Result<std::shared_ptr<clientImpl>> create(const Options& opts);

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
  explicit clientImpl(http::Client cli) : httpCli(std::move(cli)) {}

  // `path` with a leading "/", ready to follow a base URL.
  static std::string rootedPath(const std::string& path);
  // True when a request with `opts` renews the session first (the client
  // has the credentials and the request does not opt out).
  [[nodiscard]] bool renewsSession(const RequestOpts* opts) const;
  std::optional<std::pair<std::string, std::string>> getSessionCookie(const RequestOpts* opts);
  // The "Cookie" header value of a request with `opts`; empty without a session.
  std::string cookieHeader(const RequestOpts* opts);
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

}  // namespace kryvane::backend
