// The site configuration (signed config.toml on the repository host), the
// VM's preregistration parameters, the registration delay and the VM's
// registration with the backend.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ipaddr.h"
#include "base/result.h"
#include "http/client.h"
#include "imageconfig/records.h"
#include "trust/rsapublickey.h"

namespace kryvane::supervisor {

// The three keys of the site configuration the service reads itself.
struct StubConfig {
  std::string Host;     // the backend's host
  bool NoTLS = false;   // plain HTTP to the backend
  std::string Network;  // CIDR network holding the VM's address; empty: 192.168.0.0/16
};

inline constexpr const char* defaultNetwork = "192.168.0.0/16";
inline constexpr const char* registrationDelayMarker = "register-delay.marker";
inline constexpr std::chrono::seconds markerFreshFor{300};

// "no matching IP address found"; test with is().
const Error& ErrNoMatchingIP();

// config.<format> and its signature from the repository host, verified.
Result<std::string> getAndCheckConfigFormat(const Context& ctx, const http::Client& client, const std::string& repoHost,
                                            const std::string& format);
Result<imageconfig::RawConfig> getAndCheckConfig(const Context& ctx, const http::Client& client,
                                                 const std::string& repoHost);

struct SiteConfig {
  StubConfig stub;
  imageconfig::RawConfig raw;
  std::optional<imageconfig::PreregParams> prereg;  // none when the backend did not give them
};
// The verified site configuration and, if the backend gives them, the VM's
// preregistration parameters (their failure is logged, not returned).
Result<SiteConfig> getConfig(const Context& ctx, const http::Client& client, const std::string& repoHost,
                             const std::string& uuid);

Result<imageconfig::PreregParams> getPreregParams(const Context& ctx, const StubConfig& cfg, const std::string& uuid);

// Waits `delaySeconds` before the first registration of this boot. A marker
// file in `configDir` younger than 300 seconds means the VM rebooted during
// the delay: then there is no wait. The context's error when it ends first.
Error delayRegistration(const Context& ctx, const std::string& configDir, int64_t delaySeconds);

// The interface addresses that are global unicast (private ranges included),
// in the system's order.
Result<std::vector<IPAddr>> GetPublicIPAddrs();
// Keeps the global unicast addresses of `all`.
std::vector<IPAddr> globalUnicast(const std::vector<IPAddr>& all);
// The first address of `addrs` inside `network`, or ErrNoMatchingIP.
Result<IPAddr> matchingIPAddr(const std::vector<IPAddr>& addrs, const IPNet& network);
Result<IPAddr> GetMatchingIPAddr(const IPNet& network);

struct Registration {
  imageconfig::UserInfo owner;
  backend::VMRegistration reply;
};
using AddressLister = std::function<Result<std::vector<IPAddr>>()>;
// Registers the VM with the backend named by `cfg`: its UUID, public key,
// address inside the site's network, protocol 1 and `stubVersion`. A reply
// without the owner's public key fails. (`register` is a C++ keyword.)
Result<Registration> registerVM(const Context& ctx, const StubConfig& cfg, const std::string& uuid,
                                const trust::RSAPublicKey& publicKey, const std::string& stubVersion,
                                const AddressLister& addresses = GetPublicIPAddrs);

}  // namespace kryvane::supervisor

namespace kryvane::imageconfig {
template <>
struct RecordSchema<supervisor::StubConfig> {
  static constexpr std::string_view name = "StubConfig";
  static const RecordInfo& get();
};
}  // namespace kryvane::imageconfig
