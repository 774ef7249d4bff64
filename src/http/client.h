// An HTTP client on libcurl.
//
// One Client keeps its connections, TLS sessions, DNS answers and cookies
// across requests, so consecutive requests to one host share one connection
// and one full TLS handshake. Copies of a Client share that state; a Client
// may be used by several threads at once (each concurrent request gets a
// connection of its own).
//
// Every request is bound to a Context: ending the context aborts the
// transfer at once and the request fails with the context's error.
//
// The client sets no header of its own beyond libcurl's usual ones (Host,
// Content-Length, Accept: */*, User-Agent is not sent). It
//   - takes proxies from the environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY,
//     upper or lower case; loopback hosts are never proxied),
//   - verifies TLS servers against the system trust store (OpenSSL's default
//     paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) or only given roots,
//   - speaks HTTP/2 when a TLS server offers it,
//   - follows at most 10 redirects (301/302/303 turn a POST into a GET; a
//     per-request cookie is not sent to another host),
//   - keeps cookies the servers set in memory.
// Transport failures carry a TransportError payload (see http/errors.h).
//
// Every byte a server sends is treated as hostile until the caller has
// checked it: a body longer than the request's limit ends the request
// (whatever Content-Length claims, memory is taken only for bytes that
// arrived), the response headers are bounded, and no wait is unbounded: the
// TCP connection must be up within 30 seconds, the TLS handshake done within
// 10 more, and a transfer that receives nothing for 60 seconds ends as a
// time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace kryvane::http {

struct Header {
  std::string name;
  std::string value;
};

// Takes a response body piece by piece as it arrives; an error ends the
// transfer at once and becomes the request's error.
using BodySink = std::function<Error(std::string_view piece)>;

// The body limit of a request whose caller chose none.
inline constexpr int64_t defaultBodyLimit = int64_t{8} << 20;

struct Request {
  std::string method = "GET";  // "HEAD" asks for headers only
  std::string url;
  std::vector<Header> headers = {};
  std::optional<std::string> body = {};  // sent when present
  // A "Cookie" header value sent beside the jar's cookies, to the original
  // host only.
  std::string cookie = {};
  // The longest response body accepted, in bytes; a longer one (announced
  // or received) fails the request with ErrorKind::BodyTooLarge.
  int64_t bodyLimit = defaultBodyLimit;
  // Past bodyLimit, keep the first bodyLimit bytes and stop reading instead
  // of failing: the answer's status stands and Response::truncated says so.
  bool truncateBody = false;
  // When set, the body of a 2xx answer goes to the sink as it arrives
  // (within bodyLimit, as a collected one) and Response::body stays empty;
  // the bodies of other answers are collected as usual. A transfer that
  // fails part-way has given the sink part of the body: the caller discards it.
  BodySink bodySink = {};
  // Collect the TLS server's certificates into Response::peerCertificates.
  // The request then opens a new connection with a full handshake, since a
  // reused connection or a resumed session shows no certificates.
  bool certInfo = false;
};

// One certificate the TLS server presented, as the answer's last hop saw it.
struct PeerCertificate {
  std::string subjectCommonName;  // empty when the subject has no CN
  std::string issuerCommonName;
  std::chrono::system_clock::time_point notAfter;
};

struct Response {
  int status = 0;
  int httpVersion = 0;  // 1 (HTTP/1.x) or 2
  // The reason phrase of the status line as the server wrote it (HTTP/1.x;
  // HTTP/2 has none), at most 128 bytes.
  std::string reason;
  std::vector<Header> headers;  // of the final response, in order
  std::string body;
  std::string url;  // the final URL after redirects
  // The body was cut at Request::bodyLimit (Request::truncateBody).
  bool truncated = false;
  // Content-Length as announced (a HEAD answer's too); -1 when unknown.
  int64_t contentLength = -1;
  // Connections this request opened (0 when it reused one).
  long newConnections = 0;
  // With Request::certInfo over TLS: the server's chain, its own
  // certificate first. Empty over plain HTTP.
  std::vector<PeerCertificate> peerCertificates;

  // The first header of that name (case-insensitive), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  // When present, the only trusted root certificates (PEM blocks; blocks
  // that do not parse are skipped, so empty or garbage trusts nothing).
  std::optional<std::string> trustedRootsPEM;
  // Overall limit of one request including redirects; 0 means none.
  std::chrono::milliseconds timeout{0};
  // Limit for the response headers once the connection is up; 0 means none.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // Limits of the connection phase: the TCP connection (through a proxy:
  // to the proxy), then the TLS handshake.
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // A request that receives no byte for this long once it has been sent
  // ends as a time-out, so a silent peer cannot hold it for ever.
  std::chrono::milliseconds stallTimeout{60000};
};

// Nil when `url` can be requested (http or https with a host); the error
// send() would give for it otherwise.
Error checkURL(const std::string& url);

namespace detail {
struct ClientState;
struct ClientAccess;
}  // namespace detail

class Client {
 public:
  // Creates a client. It never fails on the options; a failure of the
  // library's global set-up is returned.
  static Result<Client> create(const ClientOptions& opts = {});

  // Sends the request and reads the whole answer. Any status is a response;
  // only transport failures, a malformed URL, too many redirects and an
  // ended context are errors.
  Result<Response> send(const Context& ctx, const Request& req) const;

  // Connections opened over this client's life.
  [[nodiscard]] long connectionsOpened() const;

 private:
  friend struct detail::ClientAccess;  // the websocket dialer shares the transport
  explicit Client(std::shared_ptr<detail::ClientState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ClientState> s_;
};

}  // namespace kryvane::http
