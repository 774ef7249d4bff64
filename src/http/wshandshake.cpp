/*
 * Holds the parts of the client's upgrade handshake that work on strings alone, without touching
 * the network. A URL becomes a WSTarget, which upgradeRequest() turns into the request text; the
 * head of the answer becomes a Response, which upgradeProblem() checks against the key. The key
 * given to both must be the same string. Parsing checks only the form of the status line and
 * upgradeProblem() does not look at the status, so telling a 101 from a refusal is left to the
 * caller.
 */
#include "http/wshandshake.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <optional>

#include "base/base64.h"
#include "base/text.h"

namespace kryvane::http::detail {

namespace {

// Fixed by RFC 6455; with any other value every correct server answer would be refused.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Hashes the key as the base64 text that was sent, not decoded. A 24-character key and the
// 36-character GUID make 60 bytes, whose 20-byte SHA-1 digest encodes to 28 characters. Empty when
// the digest fails.
std::string acceptFor(const std::string& key) {
  std::string in = key + std::string(kAcceptGUID);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), md.data(), &len, EVP_sha1(), nullptr) != 1) {
    return {};
  }
  return base64Encode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

}  // namespace

// An empty result for a non-zero n means the generator failed, so callers have to check for it.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return {};
  }
  return out;
}

// Looks through every header of that name, as a list may be spread over several lines. For
// "keep-alive, Upgrade" the first round compares "keep-alive", the second " Upgrade" once trimmed,
// ignoring case.
bool headerHasToken(const Response& r, std::string_view name, std::string_view token) {
  for (const auto& h : r.headers) {
    if (!equalFoldASCII(h.name, name)) {
      continue;
    }
    std::string_view v = h.value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      if (equalFoldASCII(trimSpace(v.substr(0, comma)), token)) {
        return true;
      }
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  return false;
}

bool badHeaderText(std::string_view s) {
  // The length 3 is needed: without it the view would end before the NUL and not search for it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// For wss, host h, port 8443, path /a and query b=1, the connect URL is https with h:8443 and path
// "/", the Host header h:8443 and the request target "/a?b=1". User info and fragment are not
// carried over.
Result<WSTarget> parseWSTarget(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) {
    return Error("out of memory");
  }
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  // The flag lets ws and wss parse even where libcurl does not support them; the scheme check
  // below then decides what is accepted.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc));
  }
  // Copies the string libcurl allocated and frees it; an absent part gives nullopt.
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, 0) != CURLUE_OK || v == nullptr) {
      return std::nullopt;
    }
    std::string s(v);
    curl_free(v);
    return s;
  };
  const std::string scheme = toLowerASCII(part(CURLUPART_SCHEME).value_or(""));
  std::string httpScheme;
  if (scheme == "ws" || scheme == "http") {
    httpScheme = "http";
  } else if (scheme == "wss" || scheme == "https") {
    httpScheme = "https";
  } else {
    return Error("unsupported protocol scheme " + quote(scheme));
  }
  const std::string host = part(CURLUPART_HOST).value_or("");
  if (host.empty()) {
    return Error("no Host in request URL");
  }
  WSTarget t;
  t.hostHeader = host;
  // Without flags libcurl reports a port only if the URL names one, so no default port is added.
  if (auto port = part(CURLUPART_PORT)) {
    t.hostHeader += ":" + *port;
  }
  t.connectURL = httpScheme + "://" + t.hostHeader + "/";
  t.requestTarget = part(CURLUPART_PATH).value_or("/");
  if (auto q = part(CURLUPART_QUERY)) {
    t.requestTarget += "?" + *q;
  }
  // A space would split the request line into an extra field.
  if (badHeaderText(t.requestTarget) || t.requestTarget.find(' ') != std::string::npos) {
    return Error("invalid request path");
  }
  return t;
}

// Cookie and headers are copied in unchanged, so they must have passed badHeaderText() before.
std::string upgradeRequest(const WSTarget& t, const WebSocketRequest& req, const std::string& key) {
  std::string r = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n",
      t.requestTarget, t.hostHeader, key);
  if (!req.cookie.empty()) {
    r += "Cookie: " + req.cookie + "\r\n";
  }
  for (const auto& h : req.headers) {
    r += h.name + ": " + h.value + "\r\n";
  }
  return r + "\r\n";
}

Result<Response> parseUpgradeAnswer(const std::string& head, const std::string& url) {
  Response r;
  r.url = url;
  r.httpVersion = 1;
  size_t eol = head.find("\r\n");
  std::string_view status = std::string_view(head).substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols"
  if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12 || status[8] != ' ' ||
      (status.size() > 12 && status[12] != ' ')) {
    return Error("websocket: malformed HTTP answer " + quote(clipText(status, 200)));
  }
  for (size_t i = 9; i < 12; ++i) {
    if (status[i] < '0' || status[i] > '9') {
      return Error("websocket: malformed HTTP answer " + quote(clipText(status, 200)));
    }
    // The digits sit at offsets 9 to 11: "101" builds up as 1, 10, 101.
    r.status = r.status * 10 + (status[i] - '0');
  }
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    std::string_view line = std::string_view(head).substr(pos, next - pos);
    pos = next == std::string::npos ? head.size() : next + 2;
    // Splits at the first colon, so a value may contain more of them; a line without one, such as
    // the blank last line, is skipped.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      r.headers.push_back(
          {std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1)))});
    }
  }
  return r;
}

// Returns the first problem found, or an empty string for a valid upgrade.
std::string upgradeProblem(const Response& r, const std::string& key) {
  if (!headerHasToken(r, "Upgrade", "websocket")) {
    return "no \"Upgrade: websocket\"";
  }
  if (!headerHasToken(r, "Connection", "upgrade")) {
    return "no \"Connection: Upgrade\"";
  }
  const std::string expected = acceptFor(key);
  // Without the empty() test, a failed digest and a missing header would both be "" and count as a
  // match.
  if (expected.empty() || r.header("Sec-WebSocket-Accept").value_or("") != expected) {
    return "Sec-WebSocket-Accept does not match the key";
  }
  if (!r.header("Sec-WebSocket-Extensions").value_or("").empty()) {
    return "an extension the client did not offer";
  }
  if (!r.header("Sec-WebSocket-Protocol").value_or("").empty()) {
    return "a subprotocol the client did not offer";
  }
  return {};
}

// The answer moves into the payload, where callers reach it with as<HandshakeError>().
Error badHandshake(Response r, const std::string& problem) {
  std::string text = "websocket: bad handshake";
  if (!problem.empty()) {
    text += " (" + problem + ")";
  }
  return Error::withPayload(HandshakeError{std::move(r)}, text);
}

}  // namespace kryvane::http::detail
