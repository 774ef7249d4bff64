#include "http/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <ctime>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/text.h"
#include "http/errors.h"
#include "http/proxy.h"
#include "platform/memory.h"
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
constexpr size_t kMaxIdleLanes = 16;
constexpr long kConnectTimeoutMs = 40000;  // dial plus TLS handshake
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxBodyReserve = 1L << 30;
constexpr long kReceiveBuffer = 512L * 1024;
constexpr long kLargeBody = 8L << 20;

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
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// One easy handle in a multi handle of its own: the multi handle keeps the
// lane's connections alive between requests.
struct Lane {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  bool configured = false;
};

}  // namespace

struct ClientState {
  ClientOptions opts;
  std::unique_ptr<CURLSH, ShareDeleter> share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  std::vector<std::unique_ptr<X509, X509Deleter>> roots;
  std::mutex mu;
  std::vector<std::unique_ptr<Lane>> idle;
  std::atomic<long> connections{0};

  std::unique_ptr<Lane> takeLane() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        auto l = std::move(idle.back());
        idle.pop_back();
        return l;
      }
    }
    auto l = std::make_unique<Lane>();
    l->easy.reset(curl_easy_init());
    l->multi.reset(curl_multi_init());
    if (!l->easy || !l->multi) {
      return nullptr;
    }
    return l;
  }

  void giveLane(std::unique_ptr<Lane> l) {
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kMaxIdleLanes) {
      idle.push_back(std::move(l));
    }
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
CURLcode sslContextSetup(CURL* /*unused*/, void* sslctx, void* userp) {
  auto* st = static_cast<ClientState*>(userp);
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

std::vector<std::unique_ptr<X509, X509Deleter>> parseRoots(const std::string& pem) {
  std::vector<std::unique_ptr<X509, X509Deleter>> out;
  // Read block by block so that one bad block does not hide the others.
  static constexpr std::string_view begin = "-----BEGIN";
  size_t pos = 0;
  while ((pos = pem.find(begin, pos)) != std::string::npos) {
    size_t next = pem.find(begin, pos + begin.size());
    std::string block = pem.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio != nullptr) {
      X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (x != nullptr) {
        out.emplace_back(x);
      }
      BIO_free(bio);
    }
    pos = next == std::string::npos ? pem.size() : next;
  }
  ERR_clear_error();
  return out;
}

struct Transfer {
  CURL* easy = nullptr;
  bool reserved = false;
  std::string body;
  std::vector<Header> headers;
  std::atomic<bool> headersSeen{false};
};

size_t writeBody(char* ptr, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (!t->reserved) {
    // Grow once to the announced length: a large file is held only once.
    t->reserved = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && length <= kMaxBodyReserve) {
      t->body.reserve(static_cast<size_t>(length));
      if (length >= kLargeBody) {
        platform::adviseLargeBuffer(t->body.data(), t->body.capacity());
      }
    }
  }
  t->body.append(ptr, size * nmemb);
  return size * nmemb;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

size_t writeHeader(char* ptr, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(ptr, size * nmemb);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response block (after 1xx answers or a proxy's CONNECT answer).
    t->headers.clear();
    t->headersSeen = true;
    return size * nmemb;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return size * nmemb;
}

std::string methodText(const std::string& m) {
  // Go-style operation name in error texts: Get, Post, Head, ...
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

int errnoOf(std::errc e) { return static_cast<int>(e); }

TransportError classify(CURL* easy, CURLcode rc, const std::string& detailText, const std::string& host) {
  TransportError te;
  te.curlCode = static_cast<int>(rc);
  long osErr = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  te.osErrno = osErr;
  long verify = 0;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  te.verifyResult = verify;
  auto isErrno = [&](std::errc e) { return osErr == errnoOf(e); };
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      te.kind = ErrorKind::BadURL;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: {
      // libcurl does not say why; ask the resolver once more.
      auto r = platform::lookupHost(host);
      const auto* le = r.ok() ? nullptr : r.error().as<platform::LookupError>();
      te.kind = le != nullptr && le->notFound ? ErrorKind::NoSuchHost : ErrorKind::ResolveFailed;
      break;
    }
    case CURLE_COULDNT_CONNECT:
      if (isErrno(std::errc::connection_refused)) {
        te.kind = ErrorKind::Refused;
      } else if (isErrno(std::errc::host_unreachable) || isErrno(std::errc::network_unreachable)) {
        te.kind = ErrorKind::Unreachable;
      } else if (isErrno(std::errc::timed_out)) {
        te.kind = ErrorKind::Timeout;
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      te.kind = ErrorKind::Timeout;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      te.kind = isErrno(std::errc::connection_reset) || isErrno(std::errc::broken_pipe) ? ErrorKind::Reset
                                                                                          : ErrorKind::Closed;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      te.kind = isErrno(std::errc::connection_reset) ? ErrorKind::Reset : ErrorKind::Closed;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      // libcurl checks the host name itself, after a chain that verified.
      if (detailText.find("subject name") != std::string::npos ||
          detailText.find("does not match") != std::string::npos) {
        te.kind = ErrorKind::CertWrongHost;
        break;
      }
      switch (verify) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          te.kind = ErrorKind::CertWrongHost;
          break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
          te.kind = ErrorKind::CertUnknownAuthority;
          break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
          te.kind = ErrorKind::CertExpired;
          break;
        default:
          te.kind = ErrorKind::CertOther;
      }
      break;
    case CURLE_SSL_CONNECT_ERROR:
      te.kind = detailText.find("wrong version number") != std::string::npos ? ErrorKind::NotTLS : ErrorKind::TLSOther;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      te.kind = ErrorKind::TooManyRedirects;
      break;
    default:
      te.kind = ErrorKind::Other;
  }
  return te;
}

std::string commonName(const X509_NAME* name) {
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) {
    return {};
  }
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::chrono::system_clock::time_point notAfterOf(const X509* x) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) != 1) {
    return {};
  }
  using namespace std::chrono;
  sys_days day = year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                                std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  return day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

// The certificates libcurl gathered during the handshake (CURLOPT_CERTINFO
// hands each one over as PEM text in its "Cert:" line).
std::vector<PeerCertificate> peerCertificates(CURL* easy) {
  std::vector<PeerCertificate> out;
  curl_certinfo* ci = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &ci) != CURLE_OK || ci == nullptr) {
    return out;
  }
  for (int i = 0; i < ci->num_of_certs; ++i) {
    for (curl_slist* l = ci->certinfo[i]; l != nullptr; l = l->next) {
      std::string_view line = l->data;
      if (line.rfind("Cert:", 0) != 0) {
        continue;
      }
      line.remove_prefix(5);
      BIO* bio = BIO_new_mem_buf(line.data(), static_cast<int>(line.size()));
      std::unique_ptr<X509, X509Deleter> x(bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr);
      BIO_free(bio);
      if (x) {
        out.push_back(PeerCertificate{commonName(X509_get_subject_name(x.get())),
                                      commonName(X509_get_issuer_name(x.get())), notAfterOf(x.get())});
      }
    }
  }
  ERR_clear_error();
  return out;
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
  using detail::Lane;
  const std::string op = detail::methodText(req.method);
  auto fail = [&](const std::string& url, const Error& cause) { return cause.wrap(fmt::format("{} \"{}\"", op, url)); };

  auto canceled = [&](const std::string& url, bool inBody) {
    TransportError te;
    te.kind = ErrorKind::Canceled;
    te.inBody = inBody;
    Error e = ctx.err();
    return fail(url, Error::withPayload(te, e.text(), e));
  };
  if (ctx.err()) {
    return canceled(req.url, false);
  }
  if (Error e = checkURL(req.url)) {
    return e;
  }
  auto firstURL = detail::parseURL(req.url);

  std::unique_ptr<Lane> lane = s_->takeLane();
  if (!lane) {
    return fail(req.url, Error("failed to initialise libcurl handle"));
  }
  CURL* easy = lane->easy.get();
  CURLM* multi = lane->multi.get();

  const auto start = Clock::now();
  std::string method = req.method;
  std::optional<std::string> body = req.body;
  std::string url = req.url;
  std::vector<Header> headers = req.headers;
  std::string cookie = req.cookie;
  const std::string originalHost = firstURL->host;
  Response resp;

  for (int redirects = 0;; ++redirects) {
    auto parsed = detail::parseURL(url);
    if (!parsed.ok()) {
      TransportError te;
      te.kind = ErrorKind::BadURL;
      s_->giveLane(std::move(lane));
      return Error::withPayload(te, fmt::format("{} \"{}\": {}", op, url, parsed.error().text()));
    }

    detail::Transfer t;
    t.easy = easy;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    if (!lane->configured) {
      // What every request of the lane shares. (No curl_easy_reset between
      // requests: libcurl 7.88 leaks the cookie-file list on a reset.)
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_SHARE, s_->share.get());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::writeBody);
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &detail::writeHeader);
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, detail::kConnectTimeoutMs);
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, detail::kIdleConnectionSeconds);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      // Large bodies arrive in fewer, bigger pieces.
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, detail::kReceiveBuffer);
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the in-memory jar, kept in the share handle
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &detail::sslContextSetup);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, s_.get());
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
      if (platform::tlsUsesSystemCertificateStore && !s_->opts.trustedRootsPEM) {
        curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
      }
      lane->configured = true;
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Certificates show only after a full handshake on a new connection.
    curl_easy_setopt(easy, CURLOPT_CERTINFO, req.certInfo ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, req.certInfo ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, req.certInfo ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    detail::setProxy(easy, *parsed);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
    if (s_->opts.timeout.count() > 0) {
      auto left = s_->opts.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
    }
    if (parsed->host != originalHost) {
      cookie.clear();
    }
    curl_easy_setopt(easy, CURLOPT_COOKIE, cookie.empty() ? nullptr : cookie.c_str());

    std::unique_ptr<curl_slist, detail::SlistDeleter> slist;
    auto addHeader = [&](const std::string& line) {
      curl_slist* n = curl_slist_append(slist.get(), line.c_str());
      if (n != nullptr) {
        (void)slist.release();
        slist.reset(n);
      }
    };
    for (const auto& h : headers) {
      addHeader(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // Back to a plain GET first: the lane keeps the last request's settings.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (method != "GET" && method != "HEAD") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
      // libcurl's own defaults for bodies that the caller did not ask for.
      bool hasType = false;
      for (const auto& h : headers) {
        hasType = hasType || equalFoldASCII(h.name, "Content-Type");
      }
      if (!hasType) {
        addHeader("Content-Type:");
      }
      addHeader("Expect:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, slist.get());

    // Drive the transfer; the context's end wakes the poll at once.
    std::atomic<bool> stop{false};
    CURLcode rc = CURLE_OK;
    bool headerTimedOut = false;
    {
      curl_multi_add_handle(multi, easy);
      CallbackHandle cb = ctx.onDone([&stop, multi] {
        stop = true;
        curl_multi_wakeup(multi);
      });
      std::optional<Clock::time_point> connectedAt;
      const auto headerLimit = s_->opts.responseHeaderTimeout;
      bool finished = false;
      while (!finished) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
          rc = CURLE_FAILED_INIT;
          break;
        }
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
          if (m->msg == CURLMSG_DONE) {
            rc = m->data.result;
            finished = true;
          }
        }
        if (finished || stop) {
          break;
        }
        int pollMs = 1000;
        if (headerLimit.count() > 0 && !t.headersSeen) {
          curl_off_t pre = 0;
          curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
          if (pre > 0 && !connectedAt) {
            connectedAt = Clock::now();
          }
          if (connectedAt && Clock::now() - *connectedAt >= headerLimit) {
            headerTimedOut = true;
            break;
          }
          pollMs = 20;
        }
        curl_multi_poll(multi, nullptr, 0, pollMs, nullptr);
      }
      cb.reset();
      curl_multi_remove_handle(multi, easy);
    }
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    resp.newConnections += connects;
    s_->connections += connects;

    if (stop) {
      s_->giveLane(std::move(lane));
      return canceled(url, t.headersSeen);
    }
    if (headerTimedOut) {
      TransportError te;
      te.kind = ErrorKind::Timeout;
      s_->giveLane(std::move(lane));
      return fail(url, Error::withPayload(te, "timeout awaiting response headers"));
    }
    if (rc != CURLE_OK) {
      std::string detailText = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
      TransportError te = detail::classify(easy, rc, detailText, parsed->host);
      te.inBody = t.headersSeen;
      s_->giveLane(std::move(lane));
      return fail(url, Error::withPayload(te, detailText));
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);

    if (detail::isRedirect(status) && location != nullptr && *location != '\0') {
      if (redirects + 1 > detail::kMaxRedirects) {
        TransportError te;
        te.kind = ErrorKind::TooManyRedirects;
        s_->giveLane(std::move(lane));
        return fail(url, Error::withPayload(te, "stopped after 10 redirects"));
      }
      std::string next = location;
      if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.reset();
        std::erase_if(headers, [](const Header& h) {
          return equalFoldASCII(h.name, "Content-Type") || equalFoldASCII(h.name, "Content-Length");
        });
      }
      auto nextParsed = detail::parseURL(next);
      if (nextParsed.ok() && nextParsed->host != parsed->host) {
        std::erase_if(headers, [](const Header& h) {
          return equalFoldASCII(h.name, "Authorization") || equalFoldASCII(h.name, "Cookie") ||
                 equalFoldASCII(h.name, "Www-Authenticate") || equalFoldASCII(h.name, "Cookie2");
        });
      }
      url = std::move(next);
      continue;
    }

    resp.status = static_cast<int>(status);
    resp.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
    resp.url = url;
    resp.contentLength = length;
    if (req.certInfo) {
      resp.peerCertificates = detail::peerCertificates(easy);
    }
    s_->giveLane(std::move(lane));
    return resp;
  }
}

}  // namespace kryvane::http
