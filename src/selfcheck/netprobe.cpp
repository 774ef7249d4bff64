/*
 * Probes a backend by sending GET /info below its base URL and folding the outcome into one
 * finding, with a fix text where one is known. CheckInfo drives it: it checks the URL, sends the
 * request, and passes a failed send to Classify, which maps the error's class to a sentence. An
 * answer with status 200 has its version parsed, then its certificate's expiry checked, and
 * judgeAnswer decides the rest. The first problem met sets the finding, so the order of these
 * steps is the order of importance. Text from errors, bodies and URLs goes through redaction at
 * several points before it is shown.
 */
#include "selfcheck/netprobe.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/ipaddr.h"
#include "base/text.h"
#include "http/errors.h"
#include "platform/net.h"
#include "selfcheck/redact.h"
#include "selfcheck/urlparts.h"
#include "selfcheck/version.h"

namespace kryvane::selfcheck {

namespace {

// Bytes, 1048576 in all. CheckInfo sets truncateBody along with this limit, so a longer body is
// shortened rather than turned into an error.
constexpr size_t kMaxInfoBody = 1 << 20;
constexpr size_t kMaxShownBody = 200;
// Compared with whole days, rounded down: 719 hours left count as 29 days and warn, 720 hours
// count as 30 and do not.
constexpr int kExpiryWarnDays = 30;

// Strips the port for messages about name lookup. "[::1]:80" gives "::1" and "db:5432" gives "db".
// The colon is taken for a port separator when it is the sole one, so a bare "::1" comes back
// whole instead of losing its last group.
std::string hostOf(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    return addr.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  size_t colon = addr.rfind(':');
  if (colon != std::string::npos && addr.find(':') == colon) {
    return addr.substr(0, colon);
  }
  return addr;
}

// The innermost text of the chain: the failing layer's own words.
std::string ownText(const Error& err) { return err.root().text(); }

}  // namespace

// A time-out can surface from three layers: the context's deadline, the HTTP client's own error
// kind, or a system error number carried in the chain as an int. Each is asked in turn, and one
// match is enough.
bool isTimeout(const Error& err) {
  if (err.is(errDeadlineExceeded())) return true;
  if (http::errorKind(err) == http::ErrorKind::Timeout) return true;
  const int* code = err.as<int>();
  return code != nullptr && *code == static_cast<int>(std::errc::timed_out);
}

Classification Classify(const Error& err, const std::string& addr) {
  using http::ErrorKind;
  ErrorKind kind = http::errorKind(err);
  // A lookup error in the chain outranks the HTTP kind, because it tells a name that does not
  // exist from a resolver that could not answer, and the two get different advice.
  if (const auto* le = err.as<platform::LookupError>()) {
    kind = le->notFound ? ErrorKind::NoSuchHost : ErrorKind::ResolveFailed;
  }
  switch (kind) {
    case ErrorKind::NoSuchHost:
      return {fmt::format("cannot resolve {}: no such host", hostOf(addr)),
              "check the host name, /etc/hosts and the DNS servers in /etc/resolv.conf"};
    case ErrorKind::ResolveFailed:
      return {fmt::format("cannot resolve {}: {}", hostOf(addr), ownText(err)),
              "check the DNS servers in /etc/resolv.conf"};
    case ErrorKind::CertUnknownAuthority:
      return {"the server's certificate is not trusted (signed by an unknown authority)",
              "install the CA certificate in the system trust store (/etc/pki/ca-trust/source/anchors, then "
              "update-ca-trust)"};
    case ErrorKind::CertWrongHost:
      return {"the server's certificate is not valid for this host name: " + ownText(err),
              "use the host name the certificate was issued for, or reissue the certificate"};
    case ErrorKind::CertExpired:
      return {"the server's certificate has expired or is not valid yet: " + ownText(err),
              "renew the certificate, and check the clocks on both machines"};
    case ErrorKind::CertOther: return {"the server's certificate is invalid: " + ownText(err), ""};
    case ErrorKind::NotTLS:
      return {"the server did not answer with TLS", "use http:// for this address, or the server's TLS port"};
    case ErrorKind::Refused:
      return {"connection refused: nothing is listening on " + addr,
              "check that the service is running and listening on that address"};
    case ErrorKind::Unreachable: return {"no route to " + addr, "check the network configuration and routes"};
    case ErrorKind::Reset:
      return {"the connection to " + addr + " was reset", "a firewall or proxy may be closing the connection"};
    default: break;
  }
  // Asked after the switch, so a more exact class wins over a time-out. ErrorKind::Timeout has no
  // case of its own and arrives here through the default.
  if (isTimeout(err)) {
    return {"timed out connecting to " + addr,
            "a firewall may be dropping the packets; check firewalld on both machines"};
  }
  // No class fits: the error's own text is shown, redacted since it may quote a URL with
  // credentials, and the empty fix tells CheckInfo to add none.
  return {RedactText(err.text()), ""};
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  // Accepts the bracketed form used in URLs. The size check keeps "[]" from being cut down to an
  // empty string.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto ip = IPAddr::parse(h);
  if (!ip) return false;
  if (auto v4 = ip->to4()) return v4->bytes[0] == 127;
  static const std::vector<uint8_t> v6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == v6Loopback;
}

namespace {

// At most `n` bytes of `s`, never cutting a UTF-8 sequence, with "…" when cut.
std::string cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so the end moves back. With n = 200 and a two-byte character at bytes 199
  // and 200, the end becomes 199 and the character is dropped whole. The ellipsis adds three bytes
  // beyond n.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "\u2026";
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string infoURL(URLParts u) {
  // The path segment "info" joined to the base path.
  std::string p = u.path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  // Trailing slashes are gone by now, so "/api/" and "/api" both give "/api/info", and an empty
  // path gives "/info".
  u.path = p + "/info";
  return u.text();
}

std::string civilDate(std::chrono::system_clock::time_point t) {
  // Flooring the system clock to days gives the calendar date in UTC, not in the machine's time
  // zone.
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The finding for a 200 answer (or a non-TLS one) once the certificate was
// judged not to be expiring.
Result judgeAnswer(const std::string& id, const std::string& title, const std::string& s, const URLParts& base,
                   const http::Response& resp, const kryvane::Result<std::string>& version,
                   std::chrono::milliseconds elapsed) {
  // resp.url is where the answer came from after redirects, so the scheme and host judged below
  // are those of the last hop. The base URL stands in when it does not parse.
  auto final = parseURLParts(resp.url);
  std::string finalScheme = final ? final->scheme : base.scheme;
  std::string finalHost = final ? final->host : base.host;
  if (!version.ok()) {
    return Warn(id, title, "{} answered, but GET /info is not a Kryvane version: {}", s,
                RedactText(version.error().text()));
  }
  // Must come before the general plain HTTP check: a downgrade from https is reported even when
  // the last hop is on loopback, which the next check would let pass.
  if (base.scheme == "https" && finalScheme == "http") {
    return Warn(id, title, "{} redirects to plain HTTP ({})", s, RedactURL(resp.url))
        .WithFixText("make the server answer over HTTPS without redirecting to http://");
  }
  if (finalScheme == "http" && !isLoopback(finalHost)) {
    return Warn(id, title, "{} reachable, but over plain HTTP to another machine", s)
        .WithFixText("use https:// unless the network between the two machines is trusted");
  }
  return OK(id, title, "{} reachable, GET /info 200 in {}", s, durationText(elapsed));
}

}  // namespace

InfoProbe CheckInfo(const Context& ctx, const std::string& id, const std::string& title, const std::string& baseURL,
                    const http::Client* client) {
  InfoProbe probe;
  const std::string s = RedactURL(baseURL);
  auto base = parseURLParts(baseURL);
  if (!base || (base->scheme != "http" && base->scheme != "https") || !base->hasAuthority || base->host.empty()) {
    probe.Result = Fail(id, title, "{} is not an http:// or https:// URL", quote(s));
    return probe;
  }
  URLParts addrParts = *base;
  if (addrParts.port.empty()) addrParts.port = base->scheme == "https" ? "443" : "80";
  const std::string address = addrParts.hostPort();

  // Declared outside the block because `client` may point into it until the request has been sent.
  std::optional<http::Client> own;
  if (client == nullptr) {
    auto c = http::Client::create();
    if (!c.ok()) {
      probe.Result = Fail(id, title, "{}", c.error().text());
      return probe;
    }
    own = std::move(*c);
    client = &*own;
  }
  http::Request req;
  req.url = infoURL(*base);
  req.certInfo = base->scheme == "https";
  // A long answer (an error page, a proxy's) is cut, not failed: its status
  // is what the finding is about.
  req.bodyLimit = kMaxInfoBody;
  req.truncateBody = true;
  if (Error e = http::checkURL(req.url)) {
    probe.Result = Fail(id, title, "{}", RedactText(e.text()));
    return probe;
  }
  auto start = Clock::now();
  auto resp = client->send(ctx, req);
  auto elapsed = std::chrono::round<std::chrono::milliseconds>(Clock::now() - start);
  if (!resp.ok()) {
    auto c = Classify(resp.error(), address);
    probe.Result = Fail(id, title, "{}: {}", s, c.what);
    if (!c.fix.empty()) probe.Result = probe.Result.WithFixText(c.fix);
    return probe;
  }
  std::string_view body = resp->body;
  if (resp->status != 200) {
    probe.Result = Fail(id, title, "{}: GET /info answered {}", s, statusLine(resp->status, resp->reason));
    std::string shown = trimSpace(body);
    if (!shown.empty()) probe.Result = probe.Result.WithDetails(RedactText(cutBytes(shown, kMaxShownBody)));
    return probe;
  }
  // Parsed before the certificate is judged, so that probe.Version is filled even when the expiry
  // warning returns early. A parse failure is not reported until judgeAnswer.
  auto version = ParseInfoVersion(body);
  if (version.ok()) probe.Version = *version;

  std::optional<std::string> certDetail;
  if (!resp->peerCertificates.empty()) {
    const auto& cert = resp->peerCertificates.front();
    certDetail = fmt::format("certificate {}, issued by {}, expires {}", cert.subjectCommonName, cert.issuerCommonName,
                             civilDate(cert.notAfter));
    // Hours are divided as integers, so 10 days and 1 hour (241 hours) count as 10 days.
    auto daysLeft =
        std::chrono::duration_cast<std::chrono::hours>(cert.notAfter - std::chrono::system_clock::now()).count() / 24;
    if (daysLeft < kExpiryWarnDays) {
      probe.Result = Warn(id, title, "{}: reachable, but its certificate expires in {} days", s, daysLeft)
                         .WithDetails(*certDetail)
                         .WithFixText("renew the certificate");
      return probe;
    }
  }
  probe.Result = judgeAnswer(id, title, s, *base, *resp, version, elapsed);
  // The certificate line is attached whatever judgeAnswer decided, so an OK over HTTPS also shows
  // the expiry date.
  if (certDetail) probe.Result = probe.Result.WithDetails(*certDetail);
  return probe;
}

std::string_view reasonPhrase(int status) {
  // IANA's HTTP Status Code Registry; the codes it marks unused (306, 418)
  // have no phrase.
  static constexpr std::pair<int, std::string_view> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, text] : phrases) {
    if (code == status) return text;
  }
  return {};
}

std::string statusLine(int status, std::string_view serverPhrase) {
  std::string_view phrase = reasonPhrase(status);
  // The trimmed copy is a temporary and is used just for the emptiness test; `phrase` keeps a view
  // of the caller's text, since a view of the copy would dangle. The table is asked first, so a
  // server's "503 Down" reads "503 Service Unavailable".
  if (phrase.empty()) phrase = trimSpace(serverPhrase).empty() ? std::string_view() : serverPhrase;
  // Without a phrase the number stands alone, with no trailing space.
  if (phrase.empty()) return std::to_string(status);
  // A phrase outside the table is the server's text, hence the redaction: "token=abc" becomes
  // "token=***".
  return fmt::format("{} {}", status, RedactText(trimSpace(phrase)));
}

}  // namespace kryvane::selfcheck
