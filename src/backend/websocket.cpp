// The backend client's websocket dial.
#include <fmt/format.h>

#include "backend/clientimpl.h"
#include "base/text.h"

namespace kryvane::backend {

namespace {

// The failed handshake's answer as the error text shows it: its status and
// its body (already cut by the dialer), quoted so that nothing the server
// sent can forge a log line; "<nil>" when no answer came.
std::string answerText(const Error& cause) {
  const auto* he = cause.as<http::HandshakeError>();
  if (he == nullptr) {
    return "<nil>";
  }
  return fmt::format("{} {}", he->response.status, quote(he->response.body));
}

}  // namespace

Result<http::WebSocket> clientImpl::dialWS(const Context& ctx, const std::string& path, const RequestOpts* opts) {
  const bool noWSS = opts != nullptr && opts->NoWSS;
  const std::string url = (noWSS ? kryvaneBaseURL : kryvaneBaseWSURL) + rootedPath(path);
  http::WebSocketRequest req{.url = url, .cookie = cookieHeader(opts), .options = wsDialer};
  auto ws = http::dialWebSocket(ctx, httpCli, req);
  if (!ws.ok()) {
    const Error& cause = ws.error();
    return Error::withPayload(
        WSDialError{url},
        fmt::format("websocket connection to {} failed: {}, with body: {}", url, cause.text(), answerText(cause)),
        cause);
  }
  return ws;
}

}  // namespace kryvane::backend
