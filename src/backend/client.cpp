/*
 * Talks to the backend in JSON over HTTP and keeps a VM session alive alongside. Calls go through
 * doRoundTripJSON, which builds a request with newRequest, sends it, and turns the answer into a
 * decoded record or an error. With keep-alive credentials set, newRequest first makes sure the
 * session is fresh. A login is a challenge and a signed response, sent through the same path but
 * with NoSKA set. The stored session is shared between threads: mutSession guards its value, and
 * mutRenew lets one renewal run at a time.
 */
#include "backend/clientimpl.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/text.h"
#include "http/errors.h"

namespace kryvane::backend {

// Built on first use and then shared, so callers can recognise this failure with Error::is rather
// than by its text.
const Error& ErrNoHost() {
  static const Error e = Error::sentinel("kryvane: no host specified for client");
  return e;
}

namespace {

struct BaseURLParts {
  std::string scheme;
  std::string host;
};

// Matches baseURLRegex: "^(https?)://([^/]+)/?$".
std::optional<BaseURLParts> matchBaseURL(std::string_view s) {
  BaseURLParts p;
  if (s.rfind("https://", 0) == 0) {
    p.scheme = "https";
    s.remove_prefix(8);
  } else if (s.rfind("http://", 0) == 0) {
    p.scheme = "http";
    s.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  if (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  if (s.empty() || s.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  p.host = std::string(s);
  return p;
}

std::optional<Bytes> decodeBase64(std::string_view text) {
  Result<Bytes> out = base64Decode(text);
  if (!out.ok()) {
    return std::nullopt;
  }
  return std::move(*out);
}

// Fails on a body without a JSON value, an empty one included, before the caller's decoder is run.
Error decodeInto(const std::string& body, const ResultDecoder& result) {
  auto j = firstJSONValue(body);
  if (!j.ok()) {
    return j.error();
  }
  return result(*j);
}

}  // namespace

Result<std::string> getWSURLFromURL(const std::string& baseURL) {
  auto m = matchBaseURL(baseURL);
  if (!m) {
    return Error("Invalid BaseURL");
  }
  return fmt::format("{}://{}", m->scheme == "https" ? "wss" : "ws", m->host);
}

// Builds a client without contacting the backend. BaseURL takes precedence over Host, and its
// scheme then decides about TLS, so NoTLS counts only together with Host.
Result<std::shared_ptr<clientImpl>> clientImpl::create(const Options& opts) {
  if (opts.Host.empty() && opts.BaseURL.empty()) {
    return ErrNoHost();
  }
  http::ClientOptions ho;
  ho.trustedRootsPEM = opts.TrustedCertificatesPEM;
  ho.timeout = opts.Timeout;
  ho.responseHeaderTimeout = opts.ResponseHeaderTimeout;
  auto cli = http::Client::create(ho);
  if (!cli.ok()) {
    return cli.error().wrap("failed to create HTTP round-tripper");
  }
  std::shared_ptr<clientImpl> c(new clientImpl(*cli));
  if (!opts.BaseURL.empty()) {
    auto m = matchBaseURL(opts.BaseURL);
    if (!m) {
      return Error("Invalid BaseURL");
    }
    c->useTLS = m->scheme == "https";
    c->kryvaneHost = m->host;
  } else {
    c->kryvaneHost = opts.Host;
    c->useTLS = !opts.NoTLS;
  }
  c->kryvaneBaseURL = fmt::format("{}://{}", c->useTLS ? "https" : "http", c->kryvaneHost);
  auto ws = getWSURLFromURL(c->kryvaneBaseURL);
  if (!ws.ok()) {
    return ws.error();
  }
  c->kryvaneBaseWSURL = *ws;
  c->wsDialer.handshakeTimeout = wsHandshakeTimeout;
  // SessionCookieName wins over SessionCookie; the fixed name applies when both are empty.
  c->sessionCookieName = !opts.SessionCookieName.empty() ? opts.SessionCookieName
                         : !opts.SessionCookie.empty()   ? opts.SessionCookie
                                                         : "KX_AUTH";
  c->chunkWindow = opts.ChunkWindow > 0 ? opts.ChunkWindow : 4;
  c->skaCredendials = opts.SKACredentials;
  return c;
}

Result<std::shared_ptr<Client>> newClientImpl(const Options& opts) {
  auto c = clientImpl::create(opts);
  if (!c.ok()) {
    return c.error();
  }
  return std::shared_ptr<Client>(std::move(*c));
}

// ---- sessions ----

void clientImpl::SetSession(const SessionInfo& info) {
  std::unique_lock lock(mutSession);
  sessionInfo = info;
}

void clientImpl::ClearSession() {
  std::unique_lock lock(mutSession);
  sessionInfo.reset();
}

// Returns a copy made under the lock, so the caller's value stays intact when another thread
// replaces or clears the session.
std::optional<SessionInfo> clientImpl::session() const {
  std::shared_lock lock(mutSession);
  return sessionInfo;
}

// A session counts as valid only while it has at least sessionRenewalMargin left. It is therefore
// replaced shortly before it expires, not after a request has failed.
bool clientImpl::sessionValid() const {
  std::shared_lock lock(mutSession);
  return sessionInfo &&
         sessionInfo->Expires >= Timestamp::fromTime(std::chrono::system_clock::now() + sessionRenewalMargin);
}

// Does nothing without credentials or while the session is still valid. The first check avoids
// mutRenew in the common case; the second, made under the lock, keeps threads that waited from
// logging in again.
Error clientImpl::renewSession() {
  if (!skaCredendials || sessionValid()) {
    return {};
  }
  std::lock_guard renew(mutRenew);
  if (sessionValid()) {
    return {};  // another task renewed it while this one waited
  }
  if (Error e = requestSession()) {
    return e.wrap("renewSession: failed to renew session");
  }
  return {};
}

// Runs with mutRenew held by renewSession. The login it starts must therefore not renew a session
// itself, which is why its two requests set NoSKA. The session is stored only once the login has
// succeeded.
Error clientImpl::requestSession() {
  if (!skaCredendials->PrivKey) {
    return Error("GenerateChallengeResponse: missing private key in parameters")
        .wrap("SimpleAuthenciation: failed to generate challenge response")
        .wrap("requestSession: failed to authenticate");
  }
  auto r = SimpleVMAuthenticationContext(Context::background(), skaCredendials->UUID, *skaCredendials->PrivKey);
  if (!r.ok()) {
    return r.error().wrap("requestSession: failed to authenticate");
  }
  SetSession(r->SessionInfo_);
  return {};
}

bool clientImpl::renewsSession(const RequestOpts* opts) const {
  return skaCredendials && !(opts != nullptr && opts->NoSKA);
}

// An explicit Session in the options wins and skips renewal. Otherwise the stored session is used,
// renewed first where that applies. A failed renewal yields no cookie instead of an error.
std::optional<std::pair<std::string, std::string>> clientImpl::getSessionCookie(const RequestOpts* opts) {
  if (opts != nullptr && !opts->Session.empty()) {
    return std::make_pair(sessionCookieName, opts->Session);
  }
  if (renewsSession(opts)) {
    if (renewSession()) {
      return std::nullopt;
    }
  }
  std::shared_lock lock(mutSession);
  if (sessionInfo && !sessionInfo->ID.empty()) {
    return std::make_pair(sessionCookieName, sessionInfo->ID);
  }
  return std::nullopt;
}

std::string clientImpl::cookieHeader(const RequestOpts* opts) {
  auto cookie = getSessionCookie(opts);
  if (!cookie) {
    return {};
  }
  return cookie->first + "=" + cookie->second;
}

// ---- one exchange ----

std::string clientImpl::rootedPath(const std::string& path) {
  std::string p = path;
  if (p.empty() || p[0] != '/') {
    p.insert(0, "/");
  }
  return p;
}

// Renews the session before reading the cookie, so the request carries the session that has just
// been obtained. The renewal is called here as well as in getSessionCookie because this function
// can return its error.
Result<http::Request> clientImpl::newRequest(const std::string& method, const std::string& path,
                                             std::optional<std::string> body, const RequestOpts* opts) {
  http::Request req;
  req.method = method;
  req.url = kryvaneBaseURL + rootedPath(path);
  req.body = std::move(body);
  req.bodyLimit = maxReplyBytes;
  if (req.body) {
    req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  }
  if (renewsSession(opts)) {
    if (Error e = renewSession()) {
      return e.wrap("failed to renew session");
    }
  }
  req.cookie = cookieHeader(opts);
  return req;
}

namespace {

// The error value of a non-2xx answer. Its message goes into error texts
// that are logged at every retry, so a long one is cut.
ErrorResponse extractError(int status, const std::string& body) {
  ErrorResponse er;
  er.Status = status;
  auto j = firstJSONValue(body);
  if (j.ok() && j->is_object()) {
    auto b = std::make_shared<ErrorBody>();
    // Only a JSON object that errorBodyFromJSON accepts becomes the typed body. Anything else,
    // such as plain text or an empty answer, falls through and the raw body serves as the message.
    if (!errorBodyFromJSON(*j, *b)) {
      er.Message = clipText(b->Message);
      er.Body = b;
      return er;
    }
  }
  er.Message = clipText(body);
  return er;
}

Error failedRequest(ErrorResponse er, const std::string& url, Error cause = {}) {
  // Status and message are copied out first, because er is moved into the payload below.
  const int status = er.Status;
  std::string message = er.Message;
  return Error::withPayload(std::move(er), std::move(message), std::move(cause))
      .wrap(fmt::format("Request failed with url: {} and with status: {}", url, status));
}

// A non-2xx answer whose body broke off is still that answer: its status
// with the read failure as the message.
std::optional<Error> brokenErrorAnswer(const Error& sendErr, const std::string& url) {
  const auto* te = sendErr.as<http::TransportError>();
  // Applies only when the status had arrived and was not 2xx. A 200 whose body breaks off stays a
  // transport error, so callers can still tell a closed connection from a refusal.
  if (te == nullptr || !te->inBody || te->status == 0 || (te->status >= 200 && te->status <= 299)) {
    return std::nullopt;
  }
  ErrorResponse er;
  er.Status = te->status;
  er.Message = "Failed to read body of response: " + sendErr.text();
  return failedRequest(std::move(er), url, sendErr);
}

// One exchange whose answer fills a record of type T through `fromJSON`.
template <typename T>
Result<T> roundTripInto(clientImpl& c, const Context& ctx, const std::string& method, const std::string& path,
                        const Json* payload, Error (*fromJSON)(const Json&, T&), const RequestOpts* opts) {
  // The decoder writes into this local by reference; that works because doRoundTripJSON has
  // finished with it before returning. On failure the partly filled record is dropped.
  T out;
  ResultDecoder dec = [&out, fromJSON](const Json& j) { return fromJSON(j, out); };
  if (Error e = c.doRoundTripJSON(ctx, method, path, payload, &dec, opts)) {
    return e;
  }
  return out;
}

}  // namespace

// A null payload sends no body, and a null result ignores the body of a 2xx answer. With a decoder
// given, that body has to hold JSON, so an empty 200 is then an error.
Error clientImpl::doRoundTripJSON(const Context& ctx, const std::string& method, const std::string& path,
                                  const Json* payload, const ResultDecoder* result, const RequestOpts* opts) {
  std::optional<std::string> body;
  if (payload != nullptr) {
    try {
      // Invalid UTF-8 in a string is replaced rather than making dump throw.
      body = payload->dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception& e) {
      return Error(e.what());
    }
  }
  for (int attempt = 0;; ++attempt) {
    // Built anew on each pass so that the second attempt carries the new session's cookie. The
    // body is passed by copy, which leaves it available for that attempt.
    auto req = newRequest(method, path, body, opts);
    if (!req.ok()) {
      return req.error();
    }
    auto resp = httpCli.send(ctx, *req);
    if (!resp.ok()) {
      return brokenErrorAnswer(resp.error(), req->url).value_or(resp.error());
    }
    // The backend may have dropped a session that still looks valid here. Clearing it first is
    // what makes renewSession log in again. Only the first attempt may do this, so a second 401 is
    // returned as an ordinary failure instead of looping.
    if (resp->status == 401 && attempt == 0 && renewsSession(opts)) {
      ClearSession();
      if (Error e = renewSession()) {
        return e.wrap("failed to renew session");
      }
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      return failedRequest(extractError(resp->status, resp->body), req->url);
    }
    if (result == nullptr) {
      return {};
    }
    return decodeInto(resp->body, *result);
  }
}

// ---- VM login ----

Result<SessionChallenge> clientImpl::RequestVMSessionContext(const Context& ctx, const std::string& vmID) {
  Json payload = Json::object();
  payload["vmID"] = vmID;
  RequestOpts o;
  // Login requests must not trigger a renewal: they run inside one, and would enter renewSession
  // again while mutRenew is held.
  o.NoSKA = true;
  return roundTripInto(*this, ctx, "POST", "/session/new/vm", &payload, &sessionChallengeFromJSON, &o);
}

Result<VMAuthenticationSuccess> clientImpl::SendVMChallengeResponseContext(const Context& ctx,
                                                                           const SessionChallengeResponse& response) {
  Json payload = sessionChallengeResponseToJSON(response);
  RequestOpts o;
  o.NoSKA = true;
  return roundTripInto(*this, ctx, "POST", "/session/response/vm", &payload, &vmAuthenticationSuccessFromJSON, &o);
}

// Fetches a challenge, signs it with the VM's key and trades the response for a session. It
// returns the session without storing it; requestSession does that. A challenge that asks for
// extra factors is refused, as this path has none to offer.
Result<VMAuthenticationSuccess> clientImpl::SimpleVMAuthenticationContext(const Context& ctx, const std::string& vmID,
                                                                          const trust::ossl::Key& key) {
  auto challenge = RequestVMSessionContext(ctx, vmID);
  if (!challenge.ok()) {
    return challenge.error().wrap("SimpleAuthentication: failed to get challenge");
  }
  if (challenge->ExtraFactors > 0) {
    return Error("SimpleAuthentication: additional authentication factors required");
  }
  ChallengeOpts co;
  co.Challenge = &*challenge;
  co.Key = &key;
  auto response = GenerateChallengeResponse(co);
  if (!response.ok()) {
    return response.error().wrap("SimpleAuthenciation: failed to generate challenge response");
  }
  auto success = SendVMChallengeResponseContext(ctx, *response);
  if (!success.ok()) {
    return success.error().wrap("SimpleAuthencation: failed to get session using challenge response");
  }
  return success;
}

Result<SessionInfo> clientImpl::GetSessionContext(const Context& ctx, bool renew) {
  return roundTripInto(*this, ctx, "GET", fmt::format("/session?renew={}", renew), nullptr, &sessionInfoFromJSON,
                       nullptr);
}

// Proves possession of the key by signing the SHA-256 of the server token followed by a fresh
// random client token, using RSA-PSS. Parameters are checked before any random bytes are drawn. A
// TokenLength of 0 selects the default length.
Result<SessionChallengeResponse> GenerateChallengeResponse(const ChallengeOpts& opts) {
  if (opts.Challenge == nullptr) {
    return Error("GenerateChallengeResponse: missing challenge in parameters");
  }
  if (opts.Key == nullptr || !*opts.Key) {
    return Error("GenerateChallengeResponse: missing private key in parameters");
  }
  if (opts.TokenLength < 0) {
    return Error("GenerateChallengeResponse: cannot generate token of negative size");
  }
  auto server = decodeBase64(opts.Challenge->ServerToken);
  if (!server) {
    return Error("illegal base64 data").wrap("GenerateChallengeResponse: server token invalid");
  }
  Bytes client(static_cast<size_t>(opts.TokenLength == 0 ? defaultClientTokenLength : opts.TokenLength));
  if (Error e = trust::ossl::RandomBytes(client)) {
    return e.wrap("GenerateChallengeResponse: failed to generate client token");
  }
  // The decoded bytes are hashed, not the base64 text, and the server's part comes first. The
  // verifier has to join them in the same order.
  Bytes both = *server;
  both.insert(both.end(), client.begin(), client.end());
  auto digest = trust::ossl::sha256(both);
  if (!digest.ok()) {
    return Error("SHA256 hash function not available").wrap("GenerateChallengeResponse: failed to hash tokens");
  }
  // An unset salt length becomes the digest size, 32 bytes for SHA-256. The value is returned in
  // SaltLen.
  int salt = opts.SaltLength == 0 ? static_cast<int>(digest->size()) : opts.SaltLength;

  // Drops errors left by earlier OpenSSL calls, so that sslErrors below reports this signature's
  // failure.
  trust::ossl::clearErrors();
  trust::ossl::PKeyCtxPtr pctx(EVP_PKEY_CTX_new(opts.Key->get(), nullptr));
  size_t sigLen = 0;
  // The && chain stops at the first failing step. Its last call passes no buffer and only asks for
  // the largest signature size, which sizes the vector for the real call.
  bool ok = pctx && EVP_PKEY_sign_init(pctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(pctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx.get(), salt) == 1 &&
            EVP_PKEY_sign(pctx.get(), nullptr, &sigLen, digest->data(), digest->size()) == 1;
  Bytes sig(sigLen);
  ok = ok && EVP_PKEY_sign(pctx.get(), sig.data(), &sigLen, digest->data(), digest->size()) == 1;
  if (!ok) {
    return trust::ossl::sslErrors().wrap("GenerateChallengeResponse: failed to generate signature");
  }
  // The second call sets sigLen to the bytes actually written, which may be fewer than the maximum
  // asked for first.
  sig.resize(sigLen);

  SessionChallengeResponse r;
  r.ChallID = opts.Challenge->ChallID;
  // Sent back exactly as received, not encoded again from the decoded bytes.
  r.ServerToken = opts.Challenge->ServerToken;
  r.ClientToken = trust::ossl::base64(client);
  r.Signature = trust::ossl::base64(sig);
  r.SaltLen = salt;
  r.MFATokens = opts.MFATokens;
  return r;
}

// ---- VM endpoints ----

Error clientImpl::GetPreregParamsContext(const Context& ctx, const std::string& uuid, const ResultDecoder& res) {
  // Passing a decoder makes an empty or non-JSON answer an error, even with status 200.
  return doRoundTripJSON(ctx, "GET", fmt::format("/vm/machines/{}/params", uuid), nullptr, &res, nullptr);
}

Result<VMRegistration> clientImpl::RegisterVMContext(const Context& ctx, const VMRegistrationRequest& req) {
  Json payload = vmRegistrationRequestToJSON(req);
  return roundTripInto(*this, ctx, "POST", "/vm/internal/register", &payload, &vmRegistrationFromJSON, nullptr);
}

Error clientImpl::GetVMMessageContext(const Context& ctx, const std::string& vmID, const ResultDecoder& res) {
  return doRoundTripJSON(ctx, "GET", fmt::format("/vm/internal/receive/{}", vmID), nullptr, &res, nullptr);
}

}  // namespace kryvane::backend
