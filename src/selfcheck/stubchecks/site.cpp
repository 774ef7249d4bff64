// The checks that follow the service's road to its peers without taking a
// step on it: the repository host, the signed site configuration, the
// backend's version and the controller in the repository.
#include <cstdlib>

#include "base/text.h"
#include "http/errors.h"
#include "platform/net.h"
#include "selfcheck/redact.h"
#include "selfcheck/stubchecks/stubcheck.h"
#include "selfcheck/urlparts.h"
#include "selfcheck/version.h"
#include "supervisor/download.h"
#include "trust/signature.h"

namespace kryvane::selfcheck::stubchecks {

namespace {

// The lowest backend version that checkBackendVersion accepts without complaint.
constexpr const char* minBackendVersion = "3.13.0";
constexpr const char* buildKind = "production";
constexpr const char* controllerFile = "controller.exe";
// Shared by the signature and content checks. The fetch failure itself is reported once, by
// checkSiteFetch, and these two only point to it.
constexpr const char* notFetched = "config.toml was not fetched (see NETWORK)";

std::string lastElement(const std::string& url) {
  size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// The site configuration's bytes decoded, with the positions of its keys.
TOMLFile decodeSite(const std::string& url, const std::string& data, supervisor::StubConfig& out) {
  // The URL takes the place of a file path, so findings point at the address the text came from.
  // Meta is what later lets Line find the position of a key.
  TOMLFile f;
  f.Path = url;
  f.Data = data;
  f.Err = imageconfig::decodeTOMLInto(data, imageconfig::RecordSchema<supervisor::StubConfig>::get(), &out, &f.Meta);
  return f;
}

}  // namespace

std::string redactHost(const std::string& host) {
  // The host may hold a URL's user information ("user:password@name"); its
  // password is hidden as a URL's is, whatever else the text holds.
  size_t at = host.rfind('@');
  if (at == std::string::npos) return RedactText(host);
  // Splitting at the last "@" keeps a password that contains one hidden: "user:a@b@name" has the
  // user part "user:a@b", and cutting at its first colon gives "user:***@name". A user name
  // without a colon stays visible.
  std::string user = host.substr(0, at);
  size_t colon = user.find(':');
  if (colon != std::string::npos) user = user.substr(0, colon + 1) + "***";
  return user + "@" + RedactText(host.substr(at + 1));
}

// The scheme is added only so that the URL parser sees a host: "repo:8080" gives "repo". Text it
// cannot parse is returned unchanged.
std::string hostOnly(const std::string& hostport) {
  if (auto u = parseURLParts("http://" + hostport); u && !u->host.empty()) return u->host;
  return hostport;
}

// Adds port only when host names none: "repo" with "80" gives "repo:80", while "repo:8080" stays
// as it is.
std::string hostPort(const std::string& host, const std::string& port) {
  if (auto u = parseURLParts("http://" + host); u && !u->port.empty() && !u->host.empty()) return host;
  if (host.find(':') == std::string::npos) return host + ":" + port;
  // A colon without a recognised port is taken as a bare IPv6 address, which needs brackets to
  // keep its own colons apart from the one before the port.
  return "[" + host + "]:" + port;
}

std::string signerName(std::string_view sig) { return trust::signerCommonName(sig); }

// Picks the wording by kind of error: a 404 first, then transport errors in Classify's words, then
// anything else with its text redacted. addr is used only for the transport case.
std::string describeFetchErr(const std::string& url, const Error& err, const std::string& addr) {
  if (err.is(supervisor::errFileNotFound())) return fmt::format("GET {}: 404, the config server does not have it", url);
  if (err.as<http::TransportError>() != nullptr) return fmt::format("GET {}: {}", url, Classify(err, addr).what);
  return fmt::format("GET {}: {}", url, RedactText(err.text()));
}

// A client supplied in the environment takes precedence. Otherwise one fallback client is created
// on first use and shared for the rest of the process.
http::Client stubCheck::client() const {
  if (env_.HTTP != nullptr) return *env_.HTTP;
  static const http::Client fallback = [] {
    kryvane::Result<http::Client> c = http::Client::create();
    if (!c.ok()) std::abort();  // creation fails only without memory
    return *c;
  }();
  return fallback;
}

// Fetches and verifies the site config once for the checks that need it. The steps stop at the
// first failure, and the fields that are set tell how far they got: conf has a value only if both
// files arrived, the signature verified and the text decoded. The first caller's ctx governs the
// transfer, and later callers get the same outcome, even a timeout.
const siteProbe& stubCheck::siteConfig(const Context& ctx) {
  std::call_once(siteOnce_, [&] {
    siteProbe& p = site_;
    p.url = supervisor::siteConfigURL(env_.VMCHost, "toml");
    http::Client c = client();
    kryvane::Result<std::string> data = supervisor::getHTTP(ctx, c, p.url, supervisor::siteFileLimit);
    if (!data.ok()) {
      p.fetchErr = data.error();
      p.failedURL = p.url;
      return;
    }
    p.data = std::move(*data);
    kryvane::Result<std::string> sig = supervisor::getHTTP(ctx, c, p.url + ".sig", supervisor::signatureLimit);
    if (!sig.ok()) {
      p.fetchErr = sig.error();
      // failedURL separates the two downloads: here config.toml arrived and only its signature did
      // not, and checkSiteFetch names that URL in its message.
      p.failedURL = p.url + ".sig";
      return;
    }
    p.sig = std::move(*sig);
    // Verification comes before decoding, so bytes that fail it are never parsed and conf stays
    // empty.
    if (Error e = trust::checkSignature(p.data, p.sig)) {
      p.sigErr = e;
      return;
    }
    // The name is read only after the signature has verified, so a signer shown in the report
    // belongs to an accepted signature.
    p.signer = signerName(p.sig);
    supervisor::StubConfig conf;
    TOMLFile f = decodeSite(p.url, p.data, conf);
    if (f.Err) {
      p.decodeErr = f.Err;
    } else {
      p.conf = conf;
    }
  });
  return site_;
}

// Asks the backend for its information once, for both checkBackend and checkBackendVersion. It
// calls siteConfig inside its own call_once, which works because the two use separate flags;
// siteConfig must not call back into this method.
const InfoProbe& stubCheck::probeBackend(const Context& ctx) {
  std::call_once(backendOnce_, [&] {
    const siteProbe& s = siteConfig(ctx);
    // Without a usable host there is nothing to ask. The Skip is stored like any other result, and
    // Version is not filled in, so checkBackendVersion skips too.
    if (!s.conf || s.conf->Host.empty()) {
      backend_.Result =
          Skip("network.backend", "Backend", "unknown: the site config could not be used (see Site config)");
      return;
    }
    std::string base = (s.conf->NoTLS ? "http://" : "https://") + s.conf->Host;
    http::Client c = client();
    backend_ = CheckInfo(ctx, "network.backend", "Backend", base, &c);
    // Only the first variable with a value is mentioned, so a shell that sets several gets one
    // note.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only
      if (v != nullptr && *v != '\0') {
        backend_.Result = backend_.Result.WithDetails(
            std::string(name) +
            " is set in this shell; the stub only uses a proxy set in its unit or environment file");
        break;
      }
    }
  });
  return backend_;
}

// Judges the signature alone: a config that verifies but does not parse passes here and fails in
// checkSiteConfig.
std::vector<Result> stubCheck::checkSiteSignature(const Context& ctx) {
  const siteProbe& s = siteConfig(ctx);
  const char* title = "Site config signature";
  if (s.fetchErr) return {Skip("config.site-signature", title, notFetched)};
  if (s.sigErr) {
    return {Fail("config.site-signature", title, "{} does not verify: {}", s.url, RedactText(s.sigErr.text()))
                .WithDetails(std::string("The stub rejects the config, retries every 5 seconds and does not register."))
                .WithFix("sign config.toml with a certificate issued under the Kryvane master certificate this {} stub "
                         "embeds (scripts/openssl_sign.sh)",
                         buildKind)};
  }
  std::string msg = fmt::format("verified against the {} master certificate", buildKind);
  // The signer is optional extra text; a certificate without a name still gives an OK.
  if (!s.signer.empty()) msg += ", signed by " + s.signer;
  return {OK("config.site-signature", title, msg)};
}

std::vector<Result> stubCheck::checkSiteConfig(const Context& ctx) {
  const siteProbe& s = siteConfig(ctx);
  const char* id = "config.site";
  if (s.fetchErr) return {Skip(id, "Site config", notFetched)};
  if (s.sigErr) return {Skip(id, "Site config", "config.toml does not verify, so the stub does not use it")};
  if (s.decodeErr) {
    std::string text(s.decodeErr.text());
    if (text.rfind("toml: ", 0) == 0) text = text.substr(6);
    return {Fail(id, "Site config", "{} does not parse: {}", s.url, RedactText(text))
                .WithDetails(std::string("The stub retries every 5 seconds and does not register."))};
  }
  // siteConfig keeps the values but not the positions of the keys, so the same bytes are decoded
  // again for f.Line. This local conf is not read; the values come from s.conf.
  supervisor::StubConfig conf;
  TOMLFile f = decodeSite(s.url, s.data, conf);
  const supervisor::StubConfig& c = *s.conf;
  std::vector<Result> out;
  const std::string host = redactHost(c.Host);
  if (c.Host.empty()) {
    out.push_back(Fail(id, "Site config host", "is not set: the stub cannot register")
                      .At(s.url, f.Line("host"), "host")
                      .WithFix("set host = \"<backend host name>\" in config.toml"));
  } else if (c.Host.find_first_of("/ ") != std::string::npos) {
    out.push_back(
        Fail(id, "Site config host",
             "{} is not a host name: the stub adds https:// itself, so host takes a name and an optional port",
             quote(RedactURL(c.Host)))
            .At(s.url, f.Line("host"), "host"));
  } else if (c.Host.find('@') != std::string::npos) {
    out.push_back(Fail(id, "Site config host",
                       "{} holds user information before \"@\": the stub would send it to the backend, and host takes "
                       "a name and an optional port",
                       quote(host))
                      .At(s.url, f.Line("host"), "host")
                      .WithFix("remove the user information from host in config.toml"));
  }
  // An empty network means the default, and the default goes through the same CIDR test as a
  // configured value.
  const std::string network = c.Network.empty() ? supervisor::defaultNetwork : c.Network;
  if (!parseCIDR(network).ok()) {
    out.push_back(Fail(id, "Site config network", "{} is not a CIDR network: the stub cannot register", quote(network))
                      .At(s.url, f.Line("network"), "network")
                      .WithFix("write it as address/prefix, for example network = \"192.168.0.0/16\""));
  }
  // Independent of the tests above, so a config can get this warning together with a host or
  // network failure.
  if (c.NoTLS) {
    out.push_back(Warn(id, "Site config noTLS", "is true: the stub registers with the backend over plain HTTP")
                      .At(s.url, f.Line("noTLS"), "noTLS")
                      .WithFix("remove noTLS from config.toml"));
  }
  // The summary line is given only when there were no findings, and it marks a network that was
  // not configured as the default.
  if (!out.empty()) return out;
  return {OK(id, "Site config", "host {}, network {}{}", host, network, c.Network.empty() ? " (the default)" : "")};
}

std::vector<Result> stubCheck::checkOwnVersion(const Context&) {
  const char* title = "kryvane-vmc-stub";
  std::vector<std::string> details = {fmt::format("{} build: config server {}", buildKind, env_.VMCHost),
                                      "image config schema: ve-rivideziz " + vmcSchemaVersion()};
  // Without a variant the controller's URL is built with an empty one, and the warning shows the
  // address that results.
  if (build_.Variant.empty()) {
    return {Warn("version.self", title,
                 "{} was built without a variant (not with make), so it downloads the controller from {}",
                 build_.Version, supervisor::controllerURL(env_.VMCHost, "", controllerFile, "", ""))
                .WithDetails(details)};
  }
  // The commit is cut to 12 characters; a shorter or empty hash is printed as it is, since substr
  // from position 0 is valid for any length.
  return {OK("version.self", title, "{} (commit {}, built {}, variant {})", build_.Version,
             build_.GitHash.substr(0, 12), build_.BuildDate, build_.Variant)
              .WithDetails(details)};
}

std::vector<Result> stubCheck::checkBackendVersion(const Context& ctx) {
  const InfoProbe& p = probeBackend(ctx);
  // Covers both a backend that gave no version and one that was not asked because the site config
  // could not be used.
  if (p.Version.empty()) {
    return {Skip("version.backend", "backend version", "unknown: GET /info did not return a version (see NETWORK)")};
  }
  return {CheckMinVersion("version.backend", "backend", p.Version, minBackendVersion)};
}

std::vector<Result> stubCheck::checkVMCHost(const Context& ctx) {
  // The resolver takes a bare name, so a port in VMCHost is removed first.
  const std::string host = hostOnly(env_.VMCHost);
  const std::string title = "Config server " + host;
  // Bound to the check's time limit: a DNS server that never answers holds
  // the system's resolver far longer.
  kryvane::Result<std::vector<std::string>> addrs = platform::lookupHost(ctx, host);
  if (!addrs.ok()) {
    Classification c = Classify(addrs.error(), host);
    // A timeout that is not a LookupError did not come as an answer from the resolver, so it gets
    // its own wording and advice in place of Classify's.
    if (addrs.error().as<platform::LookupError>() == nullptr && isTimeout(addrs.error())) {
      c = {fmt::format("cannot resolve {}: the look-up timed out", host), "check the DNS servers in /etc/resolv.conf"};
    }
    Result r = Fail("network.vmc-host", title, "{}", c.what)
                   .WithDetails(std::string("The stub gets its site config and the controller from it."));
    // Not every classification comes with advice; without any, the result has no fix at all rather
    // than an empty one.
    if (!c.fix.empty()) r = r.WithFixText(c.fix);
    return {r};
  }
  return {OK("network.vmc-host", title, "resolves to {}", fmt::join(*addrs, ", "))};
}

std::vector<Result> stubCheck::checkSiteFetch(const Context& ctx) {
  const siteProbe& s = siteConfig(ctx);
  const std::string title = "Site config " + s.url;
  if (s.fetchErr) {
    // Port 80 is filled in only when VMCHost names no port, so the message shows the address that
    // was tried.
    const std::string addr = hostPort(env_.VMCHost, "80");
    Result r =
        Fail("network.site-config", title, describeFetchErr(s.failedURL, s.fetchErr, addr))
            .WithDetails(std::string("The stub retries every 5 seconds and does not register until it gets it."));
    Classification c = Classify(s.fetchErr, addr);
    // A 404 means that the server was reached, so advice about the connection would mislead and is
    // left out.
    if (!c.fix.empty() && !s.fetchErr.is(supervisor::errFileNotFound())) r = r.WithFixText(c.fix);
    return {r};
  }
  return {OK("network.site-config", title, "config.toml ({} bytes) and config.toml.sig fetched", s.data.size())};
}

std::vector<Result> stubCheck::checkBackend(const Context& ctx) { return {probeBackend(ctx).Result}; }

// Asks with HEAD for the controller and its signature, so nothing is downloaded. The bool is true
// only when one of the two answered 404; other failures give false, which keeps checkController
// from treating an unreachable server as a missing controller.
std::pair<Result, bool> stubCheck::headController(const Context& ctx, const std::string& url) const {
  const std::string title = "Controller " + url;
  const std::string addr = hostPort(env_.VMCHost, "80");
  http::Client c = client();
  // -1 stands for a size that is not known.
  int64_t length = -1;
  // The controller comes first; the signature is asked for only if the controller was found.
  for (const std::string& u : {url, url + ".sig"}) {
    if (Error e = http::checkURL(u)) return {Fail("network.controller", title, "{}", e), false};
    http::Request req;
    req.method = "HEAD";
    req.url = u;
    req.bodyLimit = 0;
    kryvane::Result<http::Response> resp = c.send(ctx, req);
    if (!resp.ok()) {
      Classification cl = Classify(resp.error(), addr);
      Result r = Fail("network.controller", title, "{}", cl.what);
      if (!cl.fix.empty()) r = r.WithFixText(cl.fix);
      return {r, false};
    }
    const int st = resp->status;
    if (st >= 200 && st <= 299) {
      // Only the controller's size is kept, not that of the signature.
      if (u == url) length = resp->contentLength;
      continue;
    }
    // lastElement tells which of the two is missing, for example controller.exe.sig when only the
    // signature is absent.
    if (st == 404) {
      return {Fail("network.controller", title, "{} is not in the repository: the stub cannot start the controller",
                   lastElement(u)),
              true};
    }
    // 405 and 501 say that the method is not supported, which tells nothing about the file, so
    // this is a Skip and not a failure.
    if (st == 405 || st == 501) {
      return {Skip("network.controller", title, "the repository does not answer HEAD requests ({})",
                   statusLine(st, resp->reason)),
              false};
    }
    return {Fail("network.controller", title, "HEAD {} answered {}", u, statusLine(st, resp->reason)), false};
  }
  std::string msg = "and its signature are in the repository";
  // 5242880 bytes are shown as 5.0 MiB; an unknown or zero length adds nothing.
  if (length > 0) msg += fmt::format(" ({:.1f} MiB)", static_cast<double>(length) / 1048576.0);
  return {OK("network.controller", title, msg), false};
}

std::vector<Result> stubCheck::checkController(const Context& ctx) {
  auto [conf, loaded] = effectiveConfig();
  if (!loaded) return {Skip("network.controller", "Controller", "controller.toml does not load (see CONFIG)")};
  const std::string url = supervisor::controllerURL(env_.VMCHost, build_.Variant, controllerFile,
                                                    conf.ControllerRelease, conf.ControllerSubvariant);
  auto [r, notFound] = headController(ctx, url);
  // Attached before the outcome is looked at, so this result carries the note whether it passed or
  // failed.
  r = r.WithDetails(std::string(
      "from controller.toml; the backend's preregistration parameters for this VM may select another release or "
      "subvariant, which -t does not read"));
  // A missing subvariant is not fatal, so the failure is lowered to a warning and the default
  // controller is tested as a second result. That one keeps its own status: if the default is
  // missing as well, the list holds a warning and a failure.
  if (notFound && !conf.ControllerSubvariant.empty()) {
    r.Status = std::string(StatusWarn);
    r.Message += "; the stub falls back to the default controller";
    auto [fallback, _] = headController(
        ctx, supervisor::controllerURL(env_.VMCHost, build_.Variant, controllerFile, conf.ControllerRelease, ""));
    return {r, fallback};
  }
  // Reached only without a subvariant, where there is no further fallback. The result stays a
  // failure and gets advice that names the variant and release.
  if (notFound) {
    r = r.WithFix(
        "publish the controller for variant {} (release {}), or fix controllerRelease in controller.toml or the "
        "VM's preregistration parameters",
        build_.Variant, quote(conf.ControllerRelease));
  }
  return {r};
}

}  // namespace kryvane::selfcheck::stubchecks
