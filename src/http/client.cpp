#include "http/client.h"
#include "http/connect.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/text.h"
#include "http/certs.h"
#include "http/classify.h"
#include "http/errors.h"
#include "http/proxy.h"
#include "http/transfer.h"
#include "platform/net.h"
#include "platform/tlsroots.h"

namespace kryvane::http {

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFoldASCII(h.name, name)) {
      return h.value;
    }
  }
  return std::nullopt;
}

namespace detail {

namespace {

constexpr int kMaxRedirects = 10;
// Idle connections kept for reuse: 100 in all, 16 per host. Each idle lane
// holds at most one connection.
constexpr size_t kMaxIdleLanes = 100;
constexpr size_t kMaxIdleLanesPerHost = 16;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kKeepAliveSeconds = 30;
constexpr long kReceiveBuffer = 512L * 1024;
// How often the transfer loop looks at its limits while connecting.
constexpr std::chrono::milliseconds kConnectPoll{50};

struct CurlGlobal {
  CURLcode rc;
  CurlGlobal() : rc(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
};

CURLcode curlGlobalInit() {
  static CurlGlobal g;
  return g.rc;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One easy handle in a multi handle of its own: the multi handle keeps the
// lane's connection alive between requests.
struct Lane {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  bool configured = false;
  std::string host;  // of the last request: the host its connection goes to
};

}  // namespace

struct ClientState {
  ClientOptions opts;
  // The locks outlive the share handle: its clean-up still takes them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  std::unique_ptr<CURLSH, ShareDeleter> share;
  std::vector<X509Ptr> roots;
  std::mutex mu;
  std::vector<std::unique_ptr<Lane>> idle;  // most recently used last
  std::atomic<long> connections{0};

  // An idle lane that last went to `host` (its connection may be reused),
  // else any idle lane, else a new one.
  std::unique_ptr<Lane> takeLane(const std::string& host) {
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& l) { return l->host == host; });
      if (it == idle.rend() && !idle.empty()) {
        it = idle.rbegin();
      }
      if (it != idle.rend()) {
        auto l = std::move(*it);
        idle.erase(std::next(it).base());
        return l;
      }
    }
    auto l = std::make_unique<Lane>();
    l->easy.reset(curl_easy_init());
    l->multi.reset(curl_multi_init());
    if (!l->easy || !l->multi) {
      return nullptr;
    }
    // One connection per lane: the pool's limits count lanes.
    curl_multi_setopt(l->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return l;
  }

  void giveLane(std::unique_ptr<Lane> l) {
    std::unique_ptr<Lane> dropped;  // closed outside the lock
    std::lock_guard<std::mutex> lock(mu);
    size_t sameHost = 0;
    auto oldestSameHost = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if ((*it)->host == l->host) {
        ++sameHost;
        if (oldestSameHost == idle.end()) {
          oldestSameHost = it;
        }
      }
    }
    if (sameHost >= kMaxIdleLanesPerHost) {
      dropped = std::move(*oldestSameHost);
      idle.erase(oldestSameHost);
    } else if (idle.size() >= kMaxIdleLanes) {
      dropped = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(l));
  }
};

namespace {

void shareLock(CURL* /*unused*/, curl_lock_data data, curl_lock_access /*unused*/, void* userp) {
  static_cast<ClientState*>(userp)->shareLocks.at(static_cast<size_t>(data)).lock();
}

void shareUnlock(CURL* /*unused*/, curl_lock_data data, void* userp) {
  static_cast<ClientState*>(userp)->shareLocks.at(static_cast<size_t>(data)).unlock();
}

// Installs the trust roots on each new TLS context: the given ones only, or
// OpenSSL's default paths (which honour SSL_CERT_FILE and SSL_CERT_DIR).
// libcurl makes the context once the TCP connection (or a proxy's tunnel)
// is up, so this is also where the TLS handshake's time starts.
CURLcode sslContextSetup(CURL* /*unused*/, void* sslctx, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  t->handshakeStarted = Clock::now();
  ClientState* st = t->st;
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (!st->opts.trustedRootsPEM) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    return CURLE_OUT_OF_MEMORY;
  }
  for (const auto& c : st->roots) {
    X509_STORE_add_cert(store, c.get());
  }
  SSL_CTX_set_cert_store(ctx, store);  // takes ownership
  return CURLE_OK;
}

std::string methodText(const std::string& m) {
  // The operation's name in error texts: the method capitalised (Get,
  // Post, Head, ...).
  std::string out = toLowerASCII(m);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  }
  return out;
}

struct ParsedURL {
  std::string scheme;
  std::string host;
};

Result<ParsedURL> parseURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) {
    return Error("out of memory");
  }
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc));
  }
  ParsedURL p;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    p.scheme = toLowerASCII(part);
    curl_free(part);
  }
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    p.host = toLowerASCII(part);
    curl_free(part);
  }
  if (p.scheme != "http" && p.scheme != "https") {
    return Error("unsupported protocol scheme " + quote(p.scheme));
  }
  if (p.host.empty()) {
    return Error("no Host in request URL");
  }
  return p;
}

// The proxy decision for one URL.
void setProxy(CURL* easy, const ParsedURL& u) {
  ProxyChoice pc = proxyFor(u.scheme, u.host);
  curl_easy_setopt(easy, CURLOPT_PROXY, pc.proxy.c_str());  // "" turns proxies off
  curl_easy_setopt(easy, CURLOPT_NOPROXY, pc.noProxy.empty() ? nullptr : pc.noProxy.c_str());
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request of one hop of a redirect chain.
struct Hop {
  std::string method;
  std::optional<std::string> body;
  std::string url;
  std::vector<Header> headers;
  std::string cookie;
  bool certInfo = false;
};

// The settings every request of a lane shares. (No curl_easy_reset between
// requests: libcurl 7.88 leaks the cookie-file list on a reset.)
void configureLane(Lane& lane, ClientState& st) {
  if (lane.configured) {
    return;
  }
  CURL* easy = lane.easy.get();
  const ClientOptions& o = st.opts;
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An ended transfer leaves a name look-up that is still waiting for its
  // DNS server to finish on its own; otherwise libcurl joins the resolver
  // thread, and a stop waits out the resolver's time-out.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SHARE, st.share.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &writeHeader);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // The transfer loop applies the connect and handshake limits one by one;
  // libcurl's own limit of the whole connection phase is the backstop.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((o.connectTimeout + o.tlsHandshakeTimeout).count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  // Large bodies arrive in fewer, bigger pieces.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the in-memory jar, kept in the share handle
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &sslContextSetup);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // On Windows the roots are the system store's, unless the caller gave its own.
  if (platform::tlsUsesSystemCertificateStore && !o.trustedRootsPEM) {
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  lane.configured = true;
}

using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The header lines of a hop, with libcurl's own defaults for a body that
// the caller did not ask for turned off.
SlistPtr headerList(const Hop& hop) {
  SlistPtr slist;
  auto add = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(slist.get(), line.c_str());
    if (n != nullptr) {
      (void)slist.release();
      slist.reset(n);
    }
  };
  for (const auto& h : hop.headers) {
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (hop.body) {
    bool hasType = std::any_of(hop.headers.begin(), hop.headers.end(),
                               [](const Header& h) { return equalFoldASCII(h.name, "Content-Type"); });
    if (!hasType) {
      add("Content-Type:");
    }
    add("Expect:");
  }
  return slist;
}

// Sets what differs between requests on the lane's handle. The header list
// and the texts the handle points to must live until the transfer ends.
void setRequest(CURL* easy, const Hop& hop, const ParsedURL& u, const curl_slist* headers, long timeoutMs) {
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  // Certificates show only after a full handshake on a new connection.
  curl_easy_setopt(easy, CURLOPT_CERTINFO, hop.certInfo ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, hop.certInfo ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, hop.certInfo ? 0L : 1L);
  setProxy(easy, u);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy, CURLOPT_COOKIE, hop.cookie.empty() ? nullptr : hop.cookie.c_str());
  // Back to a plain GET first: the lane keeps the last request's settings.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOBODY, hop.method == "HEAD" ? 1L : 0L);
  if (hop.method != "GET" && hop.method != "HEAD") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (hop.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
}

Clock::duration micros(curl_off_t us) { return std::chrono::microseconds(us); }

// The time limits of one transfer, checked by the loop that drives it:
// the connection (TCP, and a proxy's tunnel), the TLS handshake, the
// response headers and the silence of the peer.
class Limits {
 public:
  explicit Limits(const ClientOptions& o) : o_(o), started_(Clock::now()) {}

  // The text of the limit that has passed; empty while none has.
  std::string expired(CURL* easy, const Transfer& t, Clock::time_point now) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0) {
      if (!t.handshakeStarted) {
        if (now - started_ >= o_.connectTimeout) {
          return fmt::format("connection not established within {}", durationText(o_.connectTimeout));
        }
      } else if (now - *t.handshakeStarted >= o_.tlsHandshakeTimeout) {
        return fmt::format("TLS handshake not completed within {}", durationText(o_.tlsHandshakeTimeout));
      }
      return {};
    }
    if (!sentAt_) {
      sentAt_ = started_ + micros(pretransfer);
    }
    if (o_.responseHeaderTimeout.count() > 0 && !t.headersSeen && now - *sentAt_ >= o_.responseHeaderTimeout) {
      return "timeout awaiting response headers";
    }
    if (o_.stallTimeout.count() > 0 && now - std::max(*sentAt_, t.lastByte) >= o_.stallTimeout) {
      return fmt::format("no data received for {}", durationText(o_.stallTimeout));
    }
    return {};
  }

  // How long the loop may sleep before a limit needs looking at again.
  [[nodiscard]] int pollMs(const Transfer& t, Clock::time_point now) const {
    if (!sentAt_) {
      return static_cast<int>(kConnectPoll.count());
    }
    Clock::time_point next = now + std::chrono::seconds(1);
    if (o_.responseHeaderTimeout.count() > 0 && !t.headersSeen) {
      next = std::min(next, *sentAt_ + o_.responseHeaderTimeout);
    }
    if (o_.stallTimeout.count() > 0) {
      next = std::min(next, std::max(*sentAt_, t.lastByte) + o_.stallTimeout);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms + 1, 1, 1000));
  }

 private:
  const ClientOptions& o_;
  Clock::time_point started_;
  std::optional<Clock::time_point> sentAt_;
};

struct Drive {
  CURLcode rc = CURLE_OK;
  bool canceled = false;
  std::string expired;  // the time limit that ended the transfer
};

// Runs the lane's transfer to its end, to the context's end (which wakes
// the poll at once) or to a time limit. A connection that the caller keeps
// (`keepAttached`) leaves the handle in its multi handle.
Drive drive(const Context& ctx, Lane& lane, Transfer& t, Limits& limits, bool keepAttached = false) {
  CURL* easy = lane.easy.get();
  CURLM* multi = lane.multi.get();
  Drive d;
  std::atomic<bool> stop{false};
  curl_multi_add_handle(multi, easy);
  CallbackHandle cb = ctx.onDone([&stop, multi] {
    stop = true;
    curl_multi_wakeup(multi);
  });
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      d.rc = CURLE_FAILED_INIT;
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        d.rc = m->data.result;
        finished = true;
      }
    }
    if (finished) {
      break;
    }
    if (stop) {
      d.canceled = true;
      break;
    }
    const auto now = Clock::now();
    d.expired = limits.expired(easy, t, now);
    if (!d.expired.empty()) {
      break;
    }
    curl_multi_poll(multi, nullptr, 0, limits.pollMs(t, now), nullptr);
  }
  cb.reset();
  if (!keepAttached || d.rc != CURLE_OK || d.canceled || !d.expired.empty()) {
    curl_multi_remove_handle(multi, easy);
  }
  return d;
}

Error failure(const std::string& op, const std::string& url, const Error& cause) {
  return cause.wrap(fmt::format("{} \"{}\"", op, url));
}

Error transportError(const std::string& op, const std::string& url, ErrorKind kind, std::string text,
                     bool inBody = false, int status = 0) {
  TransportError te;
  te.kind = kind;
  te.inBody = inBody;
  te.status = status;
  return failure(op, url, Error::withPayload(te, std::move(text)));
}

Error canceledError(const Context& ctx, const std::string& op, const std::string& url, bool inBody, int status = 0) {
  TransportError te;
  te.kind = ErrorKind::Canceled;
  te.inBody = inBody;
  te.status = status;
  Error e = ctx.err();
  return failure(op, url, Error::withPayload(te, e.text(), e));
}

// The error of a transfer that did not complete, nil when it did. A
// failure inside the body carries the answer's status.
Error driveError(const Context& ctx, CURL* easy, const Drive& d, const Transfer& t, const std::string& op,
                 const std::string& url, const ParsedURL& u, const char* errbuf) {
  long status = 0;
  if (t.headersSeen) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  }
  const int st = static_cast<int>(status);
  if (d.canceled) {
    return canceledError(ctx, op, url, t.headersSeen, st);
  }
  if (!d.expired.empty()) {
    return transportError(op, url, ErrorKind::Timeout, d.expired, t.headersSeen, st);
  }
  if (t.truncated && d.rc == CURLE_WRITE_ERROR) {
    return {};  // stopped on purpose at the limit
  }
  if (t.tooLarge) {
    return transportError(op, url, ErrorKind::BodyTooLarge, fmt::format("response body exceeds {} bytes", t.bodyLimit),
                          true, st);
  }
  if (t.sinkError) {
    return failure(op, url, t.sinkError.wrap("storing the response body"));
  }
  if (t.headersTooLarge) {
    return transportError(op, url, ErrorKind::BodyTooLarge,
                          fmt::format("response headers exceed {} bytes", kMaxHeaderBytes));
  }
  if (d.rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(d.rc));
    TransportError te = classify(ctx, easy, d.rc, text, u.host);
    te.inBody = t.headersSeen;
    te.status = st;
    return failure(op, url, Error::withPayload(te, text));
  }
  return {};
}

// One request of a redirect chain on the lane. Fills `resp` from the answer
// and gives the redirect target ("" when there is none).
Result<std::string> exchange(const Context& ctx, ClientState& st, Lane& lane, const Hop& hop, const ParsedURL& u,
                             const Request& req, Clock::time_point start, const std::string& op, Response& resp) {
  CURL* easy = lane.easy.get();
  configureLane(lane, st);
  lane.host = u.host;
  Transfer t;
  t.st = &st;
  t.easy = easy;
  t.bodyLimit = std::max<int64_t>(req.bodyLimit, 0);
  t.truncateBody = req.truncateBody;
  t.sink = &req.bodySink;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t);
  long timeoutMs = 0;
  if (st.opts.timeout.count() > 0) {
    auto left = st.opts.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    timeoutMs = static_cast<long>(std::max<int64_t>(1, left.count()));
  }
  SlistPtr headers = headerList(hop);
  setRequest(easy, hop, u, headers.get(), timeoutMs);

  Limits limits(st.opts);
  Drive d = drive(ctx, lane, t, limits);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  resp.newConnections += connects;
  st.connections += connects;
  if (Error e = driveError(ctx, easy, d, t, op, hop.url, u, errbuf.data())) {
    return e;
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  char* location = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  resp.status = static_cast<int>(status);
  resp.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);
  resp.truncated = t.truncated;
  resp.reason = resp.httpVersion == 1 ? std::move(t.reason) : std::string();
  resp.url = hop.url;
  resp.contentLength = length;
  if (hop.certInfo) {
    resp.peerCertificates = peerCertificates(easy);
  }
  return std::string(location != nullptr && isRedirect(status) ? location : "");
}

// Turns `hop` into the request for the redirect target `next`, as browsers
// do: 301/302/303 make a POST a GET, and credentials stay with their host.
void redirect(Hop& hop, int status, std::string next, const ParsedURL& from, const std::string& originalHost) {
  if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" && hop.method != "HEAD") {
    hop.method = "GET";
    hop.body.reset();
    std::erase_if(hop.headers, [](const Header& h) {
      return equalFoldASCII(h.name, "Content-Type") || equalFoldASCII(h.name, "Content-Length");
    });
  }
  auto to = parseURL(next);
  if (to.ok() && to->host != from.host) {
    std::erase_if(hop.headers, [](const Header& h) {
      return equalFoldASCII(h.name, "Authorization") || equalFoldASCII(h.name, "Cookie") ||
             equalFoldASCII(h.name, "Www-Authenticate") || equalFoldASCII(h.name, "Cookie2");
    });
  }
  if (!to.ok() || to->host != originalHost) {
    hop.cookie.clear();
  }
  hop.url = std::move(next);
}

// Gives the lane back to the pool when the request ends, on every road.
class LaneLease {
 public:
  LaneLease(ClientState& st, std::unique_ptr<Lane> lane) : st_(st), lane_(std::move(lane)) {}
  ~LaneLease() {
    if (lane_) {
      st_.giveLane(std::move(lane_));
    }
  }
  LaneLease(const LaneLease&) = delete;
  LaneLease& operator=(const LaneLease&) = delete;
  [[nodiscard]] Lane* get() const { return lane_.get(); }

 private:
  ClientState& st_;
  std::unique_ptr<Lane> lane_;
};

}  // namespace
}  // namespace detail

Error checkURL(const std::string& url) {
  auto p = detail::parseURL(url);
  if (p.ok()) {
    return {};
  }
  TransportError te;
  te.kind = ErrorKind::BadURL;
  return Error::withPayload(te, fmt::format("parse \"{}\": {}", url, p.error().text()));
}

Result<Client> Client::create(const ClientOptions& opts) {
  if (detail::curlGlobalInit() != CURLE_OK) {
    return Error("failed to initialise libcurl");
  }
  auto st = std::make_shared<detail::ClientState>();
  st->opts = opts;
  if (opts.trustedRootsPEM) {
    st->roots = detail::parseRoots(*opts.trustedRootsPEM);
  }
  st->share.reset(curl_share_init());
  if (!st->share) {
    return Error("failed to initialise libcurl share handle");
  }
  CURLSH* sh = st->share.get();
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &detail::shareLock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &detail::shareUnlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, st.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return Client(std::move(st));
}

long Client::connectionsOpened() const { return s_->connections.load(); }

Result<Response> Client::send(const Context& ctx, const Request& req) const {
  const std::string op = detail::methodText(req.method);
  if (ctx.err()) {
    return detail::canceledError(ctx, op, req.url, false);
  }
  if (Error e = checkURL(req.url)) {
    return e;
  }
  const std::string originalHost = detail::parseURL(req.url)->host;
  detail::LaneLease lane(*s_, s_->takeLane(originalHost));
  if (lane.get() == nullptr) {
    return detail::failure(op, req.url, Error("failed to initialise libcurl handle"));
  }
  const auto start = Clock::now();
  detail::Hop hop{req.method, req.body, req.url, req.headers, req.cookie, req.certInfo};
  Response resp;
  for (int redirects = 0;; ++redirects) {
    auto parsed = detail::parseURL(hop.url);
    if (!parsed.ok()) {
      return detail::transportError(op, hop.url, ErrorKind::BadURL, parsed.error().text());
    }
    auto next = detail::exchange(ctx, *s_, *lane.get(), hop, *parsed, req, start, op, resp);
    if (!next.ok()) {
      return next.error();
    }
    if (next->empty()) {
      return resp;
    }
    if (redirects + 1 > detail::kMaxRedirects) {
      return detail::transportError(op, hop.url, ErrorKind::TooManyRedirects, "stopped after 10 redirects");
    }
    detail::redirect(hop, resp.status, std::move(*next), *parsed, originalHost);
  }
}

namespace detail {

struct ClientAccess {
  static const std::shared_ptr<ClientState>& state(const Client& c) { return c.s_; }
};

curl_socket_t RawConnection::socket() const {
  curl_socket_t s = CURL_SOCKET_BAD;
  if (easy_ == nullptr || curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK) {
    return CURL_SOCKET_BAD;
  }
  return s;
}

void RawConnection::reset() {
  if (easy_ != nullptr) {
    curl_multi_remove_handle(multi_, easy_);  // closes the connection
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }
  easy_ = nullptr;
  multi_ = nullptr;
  st_.reset();
}

Result<RawConnection> connectOnly(const Context& ctx, const Client& client, const std::string& url,
                                  const std::string& op) {
  const std::shared_ptr<ClientState>& sp = ClientAccess::state(client);
  ClientState& st = *sp;
  if (ctx.err()) {
    return canceledError(ctx, op, url, false);
  }
  auto u = parseURL(url);
  if (!u.ok()) {
    return transportError(op, url, ErrorKind::BadURL, u.error().text());
  }
  Lane lane;
  lane.easy.reset(curl_easy_init());
  lane.multi.reset(curl_multi_init());
  if (!lane.easy || !lane.multi) {
    return failure(op, url, Error("failed to initialise libcurl handle"));
  }
  configureLane(lane, st);
  CURL* easy = lane.easy.get();
  // Only HTTP/1.1 is offered: the caller speaks its own protocol after an
  // HTTP/1.1 upgrade. Any proxy is a CONNECT tunnel, for ws:// too.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  setProxy(easy, *u);
  Transfer t;
  t.st = &st;
  t.easy = easy;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t);
  Limits limits(st.opts);
  Drive d = drive(ctx, lane, t, limits, true);
  // Nothing below may point at this frame once it returns.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, nullptr);
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  st.connections += connects;
  // The proxy's answer to CONNECT is not the server's.
  t.headersSeen = false;
  if (Error e = driveError(ctx, easy, d, t, op, url, *u, errbuf.data())) {
    return e;
  }
  return RawConnection(sp, lane.multi.release(), lane.easy.release());
}

}  // namespace detail

}  // namespace kryvane::http
