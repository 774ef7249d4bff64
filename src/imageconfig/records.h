// The configuration records shared with the controller and the backend:
// ImageConfig (the schema of controller.toml) and its sub-records,
// ControllerConfig (handed to the controller as JSON), RawConfig,
// ControllerOptions, PreregParams and ConfigAmendment (the backend's
// preregistration reply), and the JSON form of VMKey and UserInfo.
//
// Every record has one run-time description (schema.h), so decodeTOML,
// decodeJSON, encodeJSON and toTOMLDocument work for each of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "imageconfig/duration.h"
#include "imageconfig/portset.h"
#include "imageconfig/schema.h"
#include "imageconfig/users.h"
#include "imageconfig/vmkey.h"
#include "logger/logger.h"

namespace kryvane::imageconfig {

struct DebugConfig {
  logger::LogLevel LogLevel = logger::LogLevel::Trace;
  bool EnableManagerSudo = false;
};

struct TerminalConfig {
  bool Enabled = false;
  std::string DefaultCommand;
  std::optional<int64_t> Scrollback;
  std::optional<int64_t> MaxScrollback;
};

struct TunnelCertOptions {
  std::string Country;
  std::string Organization;
};

struct TunnelConfig {
  bool Enabled = false;
  int64_t ServerPort = 0;
  std::optional<PortSet> AllowedPorts;
  TunnelCertOptions CertOpts;
  std::map<std::string, uint16_t> Services;
  std::optional<uint8_t> WyrlLogLevel;
  std::vector<std::string> AddGroups;
  std::optional<Duration> IdleTimeout;
  bool SFTPEnabled = false;
  int64_t SFTPPort = 0;
  std::string SSHDirPath;
};

struct CMDConfig {
  bool Enabled = false;
};

struct StatsConfig {
  std::optional<Duration> SystemInterval;
  bool LogErrors = false;
};

using CommandMap = std::map<std::string, std::map<std::string, std::string>>;

struct RootCommandsConfig {
  CommandMap RETCommands;
  CommandMap ROOCommands;
};

struct UserCommandsConfig {
  CommandMap RETCommands;
  CommandMap ROOCommands;
};

struct CommandsConfig {
  RootCommandsConfig RootCommands;
  UserCommandsConfig UserCommands;
};

struct UsersConfig {
  bool DontChangeAdminPassword = false;
  bool AdminAccess = false;
  bool ManagersAsAdmin = false;
  std::optional<std::vector<std::string>> CreateDirs;
  std::optional<std::vector<std::string>> CreateHiddenDirs;
  int64_t PasswordLength = 0;
  std::string UserProfileLinkType;
};

struct VPNConfig {
  bool ClientEnabled = false;
};

struct ConstellationConfig {
  bool Enabled = false;
  std::string Subnet;
};

struct SlurmConf {
  int64_t MaxJobCount = 0;
  int64_t MaxNodeCount = 0;
};

struct BatchConfig {
  bool Enabled = false;
  std::string Role;
  std::string Subnet;
  imageconfig::SlurmConf SlurmConf;
};

struct FileSystemConfig {
  bool SecureTransfer = false;
  std::vector<std::string> AllowedTransferProtocols;
};

struct AntivirusConfig {
  bool ClamAVEnabled = false;
};

struct RegistrationConfig {
  int64_t DelaySeconds = 0;
};

struct ImageConfig {
  DebugConfig Debug;
  TerminalConfig Terminal;
  TunnelConfig Tunnel;
  CMDConfig CMD;
  StatsConfig Stats;
  CommandsConfig Commands;
  UsersConfig Users;
  VPNConfig VPN;
  ConstellationConfig Constellation;
  BatchConfig Batch;
  bool FIPSModeOff = false;
  FileSystemConfig FileSystem;
  AntivirusConfig AntiVirus;
  imageconfig::RegistrationConfig RegistrationConfig;
  std::string ControllerSubvariant;
  std::string ControllerRelease;
  std::string ConfigPrefix;
};

// A dotted key known to later controller releases, with the first release
// that knows it.
struct NewerKey {
  std::string_view key;
  std::string_view release;
};
extern const NewerKey newerControllerKeys[4];
// Whether a key, in lower case, equals one of newerControllerKeys or lies
// below one of them.
bool isNewerControllerKey(std::string_view key);

// A configuration document carried as text.
struct RawConfig {
  std::string Format;  // "toml" or "json"
  std::string Data;

  // Decodes Data into a described record according to Format ("json" or
  // "toml", exactly); any other format fails with "Unsupported format: F".
  template <Described R>
  Error Decode(R& target) const {
    return decodeInto(RecordSchema<R>::get(), &target);
  }
  Error decodeInto(const RecordInfo& info, void* target) const;
};

struct ControllerOptions {
  bool TerminateOnStdinClosed = false;
};

struct ControllerConfig {
  std::optional<VMKey> Key;
  std::string TempDir;
  std::string UUID;
  std::string VMName;
  std::string VMConfigID;
  std::optional<UserInfo> Owner;
  std::optional<RawConfig> SiteConfig;
  std::optional<RawConfig> ImageConfig;
  ControllerOptions Options;
};

struct ConfigAmendment {
  std::string Field;
  Json Value;  // as the JSON reader produced it; numbers are 64-bit floats
  bool Priority = false;
};

struct PreregParams {
  std::string ControllerSubvariant;
  std::string ControllerRelease;
  std::string ConfigPrefix;
  Bytes InitScript;
  bool Restart = false;
  bool AmendsConfig = false;
  std::vector<ConfigAmendment> Amendments;
};

// The five keys of controller.toml that the service reads itself.
struct StubRegistrationConfig {
  int64_t DelaySeconds = 0;
};
struct StubImageConfig {
  bool FIPSModeOff = false;
  StubRegistrationConfig RegistrationConfig;
  std::string ControllerSubvariant;
  std::string ControllerRelease;
  std::string ConfigPrefix;
};

#define KRYVANE_DESCRIBE(R)                      \
  template <>                                    \
  struct RecordSchema<R> {                       \
    static constexpr std::string_view name = #R; \
    static const RecordInfo& get();              \
  };
KRYVANE_DESCRIBE(DebugConfig)
KRYVANE_DESCRIBE(TerminalConfig)
KRYVANE_DESCRIBE(TunnelCertOptions)
KRYVANE_DESCRIBE(TunnelConfig)
KRYVANE_DESCRIBE(CMDConfig)
KRYVANE_DESCRIBE(StatsConfig)
KRYVANE_DESCRIBE(RootCommandsConfig)
KRYVANE_DESCRIBE(UserCommandsConfig)
KRYVANE_DESCRIBE(CommandsConfig)
KRYVANE_DESCRIBE(UsersConfig)
KRYVANE_DESCRIBE(VPNConfig)
KRYVANE_DESCRIBE(ConstellationConfig)
KRYVANE_DESCRIBE(SlurmConf)
KRYVANE_DESCRIBE(BatchConfig)
KRYVANE_DESCRIBE(FileSystemConfig)
KRYVANE_DESCRIBE(AntivirusConfig)
KRYVANE_DESCRIBE(RegistrationConfig)
KRYVANE_DESCRIBE(ImageConfig)
KRYVANE_DESCRIBE(RawConfig)
KRYVANE_DESCRIBE(ControllerOptions)
KRYVANE_DESCRIBE(ControllerConfig)
KRYVANE_DESCRIBE(ConfigAmendment)
KRYVANE_DESCRIBE(PreregParams)
KRYVANE_DESCRIBE(VMKey)
KRYVANE_DESCRIBE(UserInfo)
KRYVANE_DESCRIBE(Group)
KRYVANE_DESCRIBE(StubRegistrationConfig)
KRYVANE_DESCRIBE(StubImageConfig)
#undef KRYVANE_DESCRIBE

// LogLevel: a signed integer in TOML and JSON.
template <>
struct Codec<logger::LogLevel> {
  static const TypeInfo& type() {
    static const TypeInfo t{"LogLevel", TypeKind::Int};
    return t;
  }
  static Error fromTOML(const toml::Value& v, logger::LogLevel& out, TomlDecodeState& st) {
    int64_t x = 0;
    if (Error e = IntCodec<int64_t>::fromTOML(v, x, st, type())) return e;
    if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
      return st.rangeError(v, type());
    }
    out = static_cast<logger::LogLevel>(x);
    return {};
  }
  static toml::Value toTOML(logger::LogLevel v) { return static_cast<int64_t>(v); }
  static Json toJSON(logger::LogLevel v) { return static_cast<int>(v); }
  static bool empty(logger::LogLevel v) { return static_cast<int>(v) == 0; }
  static Error fromJSON(const Json& v, logger::LogLevel& out, JsonDecodeState& st) {
    int32_t x = static_cast<int32_t>(out);
    if (Error e = IntCodec<int32_t>::fromJSON(v, x, st, type())) return e;
    out = static_cast<logger::LogLevel>(x);
    return {};
  }
};

}  // namespace kryvane::imageconfig
