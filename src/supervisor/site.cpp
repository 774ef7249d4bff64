/*
 * Fetches the signed site configuration, checks it, and uses the few keys decoded from it to reach
 * the backend, first for preregistration parameters and later to register the VM. getConfig covers
 * the first part, and the stub it returns is the configuration registerVM expects. The
 * registration delay depends on neither and keeps its state in the modification time of a marker
 * file. Most failures are wrapped with the step that failed, so an error text reads from the outer
 * step down to the cause.
 */
#include "supervisor/site.h"

#include <fmt/format.h>

#include <filesystem>

#include "backend/client.h"
#include "base/text.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/net.h"
#include "supervisor/download.h"
#include "trust/signature.h"

namespace kryvane::imageconfig {
// The second string of a field is its key in the configuration text, so changing one stops
// existing site files from setting that member.
const RecordInfo& RecordSchema<supervisor::StubConfig>::get() {
  using supervisor::StubConfig;
  static const RecordInfo info{"StubConfig",
                               {field<&StubConfig::Host>("Host", "host"), field<&StubConfig::NoTLS>("NoTLS", "noTLS"),
                                field<&StubConfig::Network>("Network", "network")}};
  return info;
}
}  // namespace kryvane::imageconfig

namespace kryvane::supervisor {

// One object shared by every caller and built on first use, so it exists no matter which static
// initialiser asks for it first.
const Error& ErrNoMatchingIP() {
  static const Error e = Error::sentinel("no matching IP address found");
  return e;
}

Result<std::string> getAndCheckConfigFormat(const Context& ctx, const http::Client& client, const std::string& repoHost,
                                            const std::string& format) {
  const std::string url = siteConfigURL(repoHost, format);
  logger::Info("Getting config from: {}", url);
  auto data = getHTTP(ctx, client, url);
  if (!data.ok()) {
    return data.error().wrap("failed to get configuration");
  }
  logger::Info("Getting config sig from: {}", url + ".sig");
  // The signature lives next to the file under the same URL plus ".sig", and is fetched with its
  // own limit instead of getHTTP's default.
  auto sig = getHTTP(ctx, client, url + ".sig", signatureLimit);
  if (!sig.ok()) {
    return sig.error().wrap("failed to get configuration signature");
  }
  // The text leaves this function only after the signature matched exactly these bytes. Decoding
  // happens in getConfig, so unverified text never reaches the parser.
  if (Error e = trust::checkSignature(*data, *sig)) {
    return e.wrap("configuration signature validation failed");
  }
  return std::move(*data);
}

Result<imageconfig::RawConfig> getAndCheckConfig(const Context& ctx, const http::Client& client,
                                                 const std::string& repoHost) {
  auto data = getAndCheckConfigFormat(ctx, client, repoHost, "toml");
  if (!data.ok()) {
    return data.error();
  }
  return imageconfig::RawConfig{"toml", std::move(*data)};
}

Result<SiteConfig> getConfig(const Context& ctx, const http::Client& client, const std::string& repoHost,
                             const std::string& uuid) {
  auto raw = getAndCheckConfig(ctx, client, repoHost);
  if (!raw.ok()) {
    return raw.error().wrap("failed to obtain configuration file");
  }
  SiteConfig site;
  site.raw = std::move(*raw);
  // Only the keys of StubConfig are taken out. The raw text stays whole in site.raw, so tables
  // such as [controller] survive for later readers.
  if (Error e = site.raw.Decode(site.stub)) {
    return e.wrap("failed to parse configuration file");
  }
  // Has to follow the decoding, because the backend's host comes from the stub. A failure leaves
  // prereg empty and the configuration is still returned, even when the site names no host.
  auto prereg = getPreregParams(ctx, site.stub, uuid);
  if (prereg.ok()) {
    site.prereg = std::move(*prereg);
  } else {
    logger::Error("Failed to get and run prereg params with error {}", prereg.error().text());
  }
  return site;
}

namespace {

// Network plays no part here: it only selects the VM's address in registerVM. An empty Host is
// refused when the client is created, before any request.
Result<std::shared_ptr<backend::Client>> backendClient(const StubConfig& cfg) {
  backend::Options o;
  o.Host = cfg.Host;
  o.NoTLS = cfg.NoTLS;
  auto c = backend::newClientImpl(o);
  if (!c.ok()) {
    return c.error().wrap("failed to initialize kryvane client");
  }
  return c;
}

}  // namespace

Result<imageconfig::PreregParams> getPreregParams(const Context& ctx, const StubConfig& cfg, const std::string& uuid) {
  auto c = backendClient(cfg);
  if (!c.ok()) {
    return c.error();
  }
  imageconfig::PreregParams params;
  // Fills params by reference while the request runs. A JSON null is accepted and leaves the
  // defaults in place, so the caller gets a value and not an error; any other non-object, such as
  // an array, is rejected.
  backend::ResultDecoder decode = [&params](const backend::Json& j) -> Error {
    if (j.is_null()) {
      return {};
    }
    if (!j.is_object()) {
      return errorf("json: cannot unmarshal {} into value of type PreregParams", imageconfig::jsonKindText(j));
    }
    imageconfig::JsonDecodeState st;
    return imageconfig::decodeRecordJSON(imageconfig::RecordSchema<imageconfig::PreregParams>::get(), &params, j, st);
  };
  if (Error e = (*c)->GetPreregParamsContext(ctx, uuid, decode)) {
    return e.wrap("failed to get preregistration parameters");
  }
  return params;
}

Error delayRegistration(const Context& ctx, const std::string& configDir, int64_t delaySeconds) {
  namespace fs = std::filesystem;
  if (delaySeconds <= 0) {
    return {};
  }
  const std::string marker = (fs::path(configDir) / registrationDelayMarker).string();
  std::error_code ec;
  // The error_code overload does not throw when the marker is missing. Any failure to read the
  // time counts as no marker and leads to a full delay.
  auto modified = fs::last_write_time(marker, ec);
  if (!ec) {
    auto age = fs::file_time_type::clock::now() - modified;
    // With a limit of 300 seconds, a marker 60 seconds old skips the wait, one exactly 300 seconds
    // old still does, and one of 600 seconds is stale.
    if (age <= markerFreshFor) {
      // A clock that went backwards gives a negative age: also fresh.
      logger::Info(
          "registration delay marker '{}' is {} old, VM was rebooted during the delay, registering immediately", marker,
          durationText(age));
      return {};
    }
    logger::Info("registration delay marker '{}' is stale, treating current boot as the first attempt", marker);
  }
  logger::Info("delaying registration by {} seconds", delaySeconds);
  // Written before the sleep, so a reboot in the middle of it finds the marker. Writing also
  // renews the time of a stale one. If it fails, the function returns without waiting.
  if (Error e = platform::writeFileAtomic(marker, "", 0600)) {
    return e.wrap(fmt::format("failed to write registration delay marker '{}'", marker));
  }
  return sleepContext(ctx, std::chrono::seconds(delaySeconds));
}

// Keeps the input order, on which matchingIPAddr's choice depends. An address that is neither 4
// nor 16 bytes long is dropped.
std::vector<IPAddr> globalUnicast(const std::vector<IPAddr>& all) {
  std::vector<IPAddr> out;
  for (const auto& a : all) {
    const auto& b = a.bytes;
    bool keep = false;
    if (b.size() == 4) {
      bool unspecified = b == std::vector<uint8_t>{0, 0, 0, 0};
      bool broadcast = b == std::vector<uint8_t>{255, 255, 255, 255};
      keep = !unspecified && !broadcast && b[0] != 127 && !(b[0] == 169 && b[1] == 254) && (b[0] & 0xf0) != 0xe0;
    } else if (b.size() == 16) {
      // An IPv6 address that carries an IPv4 one is judged by the IPv4 rules through a recursive
      // call. That call only decides; the original 16-byte form is what gets stored.
      if (auto v4 = a.to4()) {
        auto kept = globalUnicast({*v4});
        keep = !kept.empty();
      } else {
        bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
        bool loopback = std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
        // Matches fe80::/10: the second byte may run from 0x80 to 0xbf. Unique local addresses
        // such as fd00::5 are not caught and stay.
        bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        bool multicast = b[0] == 0xff;
        keep = !unspecified && !loopback && !linkLocal && !multicast;
      }
    }
    if (keep) {
      out.push_back(a);
    }
  }
  return out;
}

Result<std::vector<IPAddr>> GetPublicIPAddrs() {
  auto all = platform::interfaceAddresses();
  if (!all.ok()) {
    return all.error();
  }
  std::vector<IPAddr> addrs;
  for (const auto& a : *all) {
    addrs.push_back(IPAddr{a.bytes});
  }
  return globalUnicast(addrs);
}

Result<IPAddr> matchingIPAddr(const std::vector<IPAddr>& addrs, const IPNet& network) {
  for (const auto& a : addrs) {
    if (network.contains(a)) {
      // Prefers the 4-byte form, so a match held as 16 bytes still comes back as plain IPv4 where
      // it has one.
      return a.to4().value_or(a);
    }
  }
  return ErrNoMatchingIP();
}

Result<IPAddr> GetMatchingIPAddr(const IPNet& network) {
  auto addrs = GetPublicIPAddrs();
  if (!addrs.ok()) {
    return addrs.error();
  }
  return matchingIPAddr(*addrs, network);
}

Result<Registration> registerVM(const Context& ctx, const StubConfig& cfg, const std::string& uuid,
                                const trust::RSAPublicKey& publicKey, const std::string& stubVersion,
                                const AddressLister& addresses) {
  const std::string networkText = cfg.Network.empty() ? defaultNetwork : cfg.Network;
  auto network = parseCIDR(networkText);
  if (!network.ok()) {
    return network.error().wrap(fmt::format("failed to parse IP network '{}'", networkText));
  }
  auto addrs = addresses();
  // A failed listing and a missing match share one path and get the same wrapping. Both are
  // settled before a client exists, so a wrong network fails without contacting the backend.
  Result<IPAddr> ip = addrs.ok() ? matchingIPAddr(*addrs, *network) : Result<IPAddr>(addrs.error());
  if (!ip.ok()) {
    return ip.error().wrap(fmt::format("failed to find address matching network '{}'", network->text()));
  }
  logger::Info("Registering VM with UUID: {}\n", uuid);
  auto c = backendClient(cfg);
  if (!c.ok()) {
    return c.error();
  }
  backend::VMRegistrationRequest req;
  req.ID = uuid;
  req.PublicKey = publicKey;
  req.IP = *ip;
  req.ProtocolVer = 1;
  req.StubVersion = stubVersion;
  auto reply = (*c)->RegisterVMContext(ctx, req);
  if (!reply.ok()) {
    return reply.error().wrap("VM registration failed");
  }
  // The owner's record cannot exist without the owner's key.
  if (!reply->OwnerPublicKey || !reply->OwnerPublicKey->N) {
    return Error("registration reply carries no owner public key").wrap("VM registration failed");
  }
  auto key = reply->OwnerPublicKey->Unwrap();
  Result<Bytes> der = key.ok() ? trust::ossl::MarshalPKIXPublicKeyDER(*key) : Result<Bytes>(key.error());
  if (!der.ok()) {
    return der.error().wrap("failed to encode the owner's public key").wrap("VM registration failed");
  }
  Registration out;
  out.owner.ID = reply->OwnerID;
  out.owner.PublicKeyDER = std::move(*der);
  out.owner.AccountName = reply->UserExtraInfo.AccountName;
  out.owner.FullName = reply->UserExtraInfo.FullName;
  // Moved last, since the owner's fields above are copied out of reply. From here on only
  // out.reply may be read.
  out.reply = std::move(*reply);
  logger::Info("RegInfo {}", out.reply);
  return out;
}

}  // namespace kryvane::supervisor
