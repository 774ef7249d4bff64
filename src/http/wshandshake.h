// The websocket opening handshake as text: the URL's parts, the upgrade
// request, the server's answer and its checks. Internal to src/http.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client.h"
#include "http/websocket.h"

namespace kryvane::http::detail {

struct WSTarget {
  std::string connectURL;     // http(s)://host[:port]/ for the transport
  std::string hostHeader;     // host[:port] as the URL gives it
  std::string requestTarget;  // path and query
};

// ws and http mean plain, wss and https TLS; no other scheme.
Result<WSTarget> parseWSTarget(const std::string& url);

// True when `s` holds CR, LF or NUL: it would split the request.
bool badHeaderText(std::string_view s);

// The GET with Upgrade, the key, the cookie and the caller's headers.
std::string upgradeRequest(const WSTarget& t, const WebSocketRequest& req, const std::string& key);

// The answer's status line and headers (`head` ends after the last
// header's CRLF).
Result<Response> parseUpgradeAnswer(const std::string& head, const std::string& url);

// Why a 101 answer is not a valid upgrade for `key`; empty when it is.
std::string upgradeProblem(const Response& r, const std::string& key);

// The dial's error for an answer that is no upgrade, carrying it.
Error badHandshake(Response r, const std::string& problem);

// Whether a header of that name lists `token` (comma-separated, any case).
bool headerHasToken(const Response& r, std::string_view name, std::string_view token);

// `n` bytes from OpenSSL's random generator; empty when it fails.
std::string randomBytes(size_t n);

}  // namespace kryvane::http::detail
