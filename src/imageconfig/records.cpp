/*
 * Builds the run-time field tables of the configuration records and holds two helpers that work on
 * configuration keys and raw configuration text. Each table is returned by RecordSchema<R>::get()
 * and pairs a member pointer with the member's name and its external key, so generic code can walk
 * a record without knowing its type. RawConfig::decodeInto takes such a table together with an
 * untyped target and picks the JSON or TOML decoder by the stored format. isNewerControllerKey
 * stands apart from the tables and checks a dotted key against a short fixed list.
 */
#include "imageconfig/records.h"

#include "base/text.h"

namespace kryvane::imageconfig {

// Defines get() for one record type. The table is a function-local static, so it is built on the
// first call, exactly once even when threads race, and the returned reference stays valid
// afterwards; this also avoids depending on the initialisation order of globals in other source
// files. #R turns the type's spelling into the record's name, so renaming the C++ type changes
// that name as well. The remaining arguments become the initialiser of the fields vector, which
// therefore keeps the order in which they are written.
#define KRYVANE_SCHEMA(R, ...)                       \
  const RecordInfo& RecordSchema<R>::get() {         \
    static const RecordInfo info{#R, {__VA_ARGS__}}; \
    return info;                                     \
  }

// In every entry the first string repeats the member's name, while the key is spelled out
// separately and can't be derived from it: DefaultCommand uses "command", ClientEnabled uses
// "client_enabled", and CreatedAt is "addedAt" in UserInfo but "createdAt" in Group. Renaming a
// member must therefore leave its key alone, or existing configuration text no longer matches.
// StubImageConfig repeats five entries of ImageConfig with the same names and keys, so a key
// changed in one needs the same change in the other. Groups in UserInfo is the one entry that
// passes jsonOmitEmpty.
KRYVANE_SCHEMA(DebugConfig, field<&DebugConfig::LogLevel>("LogLevel", "logLevel"),
               field<&DebugConfig::EnableManagerSudo>("EnableManagerSudo", "enableManagerSudo"))

KRYVANE_SCHEMA(TerminalConfig, field<&TerminalConfig::Enabled>("Enabled", "enabled"),
               field<&TerminalConfig::DefaultCommand>("DefaultCommand", "command"),
               field<&TerminalConfig::Scrollback>("Scrollback", "scrollback"),
               field<&TerminalConfig::MaxScrollback>("MaxScrollback", "maxScrollback"))

KRYVANE_SCHEMA(TunnelCertOptions, field<&TunnelCertOptions::Country>("Country", "country"),
               field<&TunnelCertOptions::Organization>("Organization", "organization"))

KRYVANE_SCHEMA(TunnelConfig, field<&TunnelConfig::Enabled>("Enabled", "enabled"),
               field<&TunnelConfig::ServerPort>("ServerPort", "serverPort"),
               field<&TunnelConfig::AllowedPorts>("AllowedPorts", "allowedPorts"),
               field<&TunnelConfig::CertOpts>("CertOpts", "cert"),
               field<&TunnelConfig::Services>("Services", "services"),
               field<&TunnelConfig::WyrlLogLevel>("WyrlLogLevel", "wyrlLogLevel"),
               field<&TunnelConfig::AddGroups>("AddGroups", "addGroups"),
               field<&TunnelConfig::IdleTimeout>("IdleTimeout", "idleTimeout"),
               field<&TunnelConfig::SFTPEnabled>("SFTPEnabled", "sftpEnabled"),
               field<&TunnelConfig::SFTPPort>("SFTPPort", "sftpPort"),
               field<&TunnelConfig::SSHDirPath>("SSHDirPath", "sshDirPath"))

KRYVANE_SCHEMA(CMDConfig, field<&CMDConfig::Enabled>("Enabled", "enabled"))

KRYVANE_SCHEMA(StatsConfig, field<&StatsConfig::SystemInterval>("SystemInterval", "systemInterval"),
               field<&StatsConfig::LogErrors>("LogErrors", "logErrors"))

KRYVANE_SCHEMA(RootCommandsConfig, field<&RootCommandsConfig::RETCommands>("RETCommands", "runEveryTimeCommands"),
               field<&RootCommandsConfig::ROOCommands>("ROOCommands", "runOnlyOnceCommands"))

KRYVANE_SCHEMA(UserCommandsConfig, field<&UserCommandsConfig::RETCommands>("RETCommands", "runEveryTimeCommands"),
               field<&UserCommandsConfig::ROOCommands>("ROOCommands", "runOnlyOnceCommands"))

KRYVANE_SCHEMA(CommandsConfig, field<&CommandsConfig::RootCommands>("RootCommands", "rootCommands"),
               field<&CommandsConfig::UserCommands>("UserCommands", "userCommands"))

KRYVANE_SCHEMA(UsersConfig,
               field<&UsersConfig::DontChangeAdminPassword>("DontChangeAdminPassword", "dontChangeAdminPassword"),
               field<&UsersConfig::AdminAccess>("AdminAccess", "adminAccess"),
               field<&UsersConfig::ManagersAsAdmin>("ManagersAsAdmin", "managersAsAdmin"),
               field<&UsersConfig::CreateDirs>("CreateDirs", "createDirs"),
               field<&UsersConfig::CreateHiddenDirs>("CreateHiddenDirs", "createHiddenDirs"),
               field<&UsersConfig::PasswordLength>("PasswordLength", "passwordLength"),
               field<&UsersConfig::UserProfileLinkType>("UserProfileLinkType", "userProfileLinkType"))

KRYVANE_SCHEMA(VPNConfig, field<&VPNConfig::ClientEnabled>("ClientEnabled", "client_enabled"))

KRYVANE_SCHEMA(ConstellationConfig, field<&ConstellationConfig::Enabled>("Enabled", "enabled"),
               field<&ConstellationConfig::Subnet>("Subnet", "subnet"))

KRYVANE_SCHEMA(SlurmConf, field<&SlurmConf::MaxJobCount>("MaxJobCount", "maxJobCount"),
               field<&SlurmConf::MaxNodeCount>("MaxNodeCount", "maxNodeCount"))

KRYVANE_SCHEMA(BatchConfig, field<&BatchConfig::Enabled>("Enabled", "enabled"),
               field<&BatchConfig::Role>("Role", "role"), field<&BatchConfig::Subnet>("Subnet", "subnet"),
               field<&BatchConfig::SlurmConf>("SlurmConf", "slurmConf"))

KRYVANE_SCHEMA(FileSystemConfig, field<&FileSystemConfig::SecureTransfer>("SecureTransfer", "secureTransfer"),
               field<&FileSystemConfig::AllowedTransferProtocols>("AllowedTransferProtocols",
                                                                  "allowedTransferProtocols"))

KRYVANE_SCHEMA(AntivirusConfig, field<&AntivirusConfig::ClamAVEnabled>("ClamAVEnabled", "clamAVEnabled"))

KRYVANE_SCHEMA(RegistrationConfig, field<&RegistrationConfig::DelaySeconds>("DelaySeconds", "delaySeconds"))

KRYVANE_SCHEMA(ImageConfig, field<&ImageConfig::Debug>("Debug", "debug"),
               field<&ImageConfig::Terminal>("Terminal", "terminal"), field<&ImageConfig::Tunnel>("Tunnel", "tunnel"),
               field<&ImageConfig::CMD>("CMD", "cmd"), field<&ImageConfig::Stats>("Stats", "stats"),
               field<&ImageConfig::Commands>("Commands", "commands"), field<&ImageConfig::Users>("Users", "users"),
               field<&ImageConfig::VPN>("VPN", "vpn"),
               field<&ImageConfig::Constellation>("Constellation", "constellation"),
               field<&ImageConfig::Batch>("Batch", "batch"),
               field<&ImageConfig::FIPSModeOff>("FIPSModeOff", "FIPSModeOff"),
               field<&ImageConfig::FileSystem>("FileSystem", "fileSystem"),
               field<&ImageConfig::AntiVirus>("AntiVirus", "antivirus"),
               field<&ImageConfig::RegistrationConfig>("RegistrationConfig", "registrationConfig"),
               field<&ImageConfig::ControllerSubvariant>("ControllerSubvariant", "controllerSubvariant"),
               field<&ImageConfig::ControllerRelease>("ControllerRelease", "controllerRelease"),
               field<&ImageConfig::ConfigPrefix>("ConfigPrefix", "configPrefix"))

KRYVANE_SCHEMA(RawConfig, field<&RawConfig::Format>("Format", "format"), field<&RawConfig::Data>("Data", "data"))

KRYVANE_SCHEMA(ControllerOptions,
               field<&ControllerOptions::TerminateOnStdinClosed>("TerminateOnStdinClosed", "terminateOnStdinClosed"))

KRYVANE_SCHEMA(ControllerConfig, field<&ControllerConfig::Key>("Key", "key"),
               field<&ControllerConfig::TempDir>("TempDir", "tempDir"), field<&ControllerConfig::UUID>("UUID", "uuid"),
               field<&ControllerConfig::VMName>("VMName", "vmName"),
               field<&ControllerConfig::VMConfigID>("VMConfigID", "vmConfigID"),
               field<&ControllerConfig::Owner>("Owner", "owner"),
               field<&ControllerConfig::SiteConfig>("SiteConfig", "siteConfig"),
               field<&ControllerConfig::ImageConfig>("ImageConfig", "imageConfig"),
               field<&ControllerConfig::Options>("Options", "options"))

KRYVANE_SCHEMA(ConfigAmendment, field<&ConfigAmendment::Field>("Field", "field"),
               field<&ConfigAmendment::Value>("Value", "value"),
               field<&ConfigAmendment::Priority>("Priority", "priority"))

KRYVANE_SCHEMA(PreregParams, field<&PreregParams::ControllerSubvariant>("ControllerSubvariant", "controllerSubvariant"),
               field<&PreregParams::ControllerRelease>("ControllerRelease", "controllerRelease"),
               field<&PreregParams::ConfigPrefix>("ConfigPrefix", "configPrefix"),
               field<&PreregParams::InitScript>("InitScript", "init_script"),
               field<&PreregParams::Restart>("Restart", "restart"),
               field<&PreregParams::AmendsConfig>("AmendsConfig", "amendsConfig"),
               field<&PreregParams::Amendments>("Amendments", "amendments"))

KRYVANE_SCHEMA(VMKey, field<&VMKey::EncryptedPEM>("EncryptedPEM", "pemKey"),
               field<&VMKey::PublicDER>("PublicDER", "publicDER"), field<&VMKey::Password>("Password", "password"))

KRYVANE_SCHEMA(UserInfo, field<&UserInfo::ID>("ID", "id"), field<&UserInfo::CreatedAt>("CreatedAt", "addedAt"),
               field<&UserInfo::UpdatedAt>("UpdatedAt", "updatedAt"),
               field<&UserInfo::PublicKeyDER>("PublicKeyDER", "publicKeyDER"), field<&UserInfo::Role>("Role", "role"),
               field<&UserInfo::Permissions>("Permissions", "permissions"),
               field<&UserInfo::AccountName>("AccountName", "accountName"),
               field<&UserInfo::FullName>("FullName", "fullName"),
               field<&UserInfo::HomeFolder>("HomeFolder", "homeFolder"),
               field<&UserInfo::Imported>("Imported", "imported"), field<&UserInfo::Password>("Password", "Password"),
               field<&UserInfo::Groups>("Groups", "groups", /*jsonOmitEmpty=*/true))

KRYVANE_SCHEMA(Group, field<&Group::ID>("ID", "id"), field<&Group::CreatedAt>("CreatedAt", "createdAt"),
               field<&Group::UpdatedAt>("UpdatedAt", "updatedAt"), field<&Group::Name>("Name", "name"),
               field<&Group::Members>("Members", "members"))

KRYVANE_SCHEMA(StubRegistrationConfig, field<&StubRegistrationConfig::DelaySeconds>("DelaySeconds", "delaySeconds"))

KRYVANE_SCHEMA(StubImageConfig, field<&StubImageConfig::FIPSModeOff>("FIPSModeOff", "FIPSModeOff"),
               field<&StubImageConfig::RegistrationConfig>("RegistrationConfig", "registrationConfig"),
               field<&StubImageConfig::ControllerSubvariant>("ControllerSubvariant", "controllerSubvariant"),
               field<&StubImageConfig::ControllerRelease>("ControllerRelease", "controllerRelease"),
               field<&StubImageConfig::ConfigPrefix>("ConfigPrefix", "configPrefix"))

#undef KRYVANE_SCHEMA

const NewerKey newerControllerKeys[4] = {
    {"debug.debugmode", "3.12.0"},
    {"constellation.worker", "3.12.5"},
    {"batch.nfs", "3.12.6"},
    {"batch.vpn", "3.13.0"},
};

// Tells whether key is one of the listed keys or lies below one of them. A parent of a listed key
// doesn't match: "batch" gives false although "batch.nfs" and "batch.vpn" are listed. The versions
// in the list aren't compared here, so a true result says only that the key is listed, not which
// version it belongs to.
bool isNewerControllerKey(std::string_view key) {
  // Only the caller's key is lowered, so entries in newerControllerKeys must be written in lower
  // case; one with a capital letter could never match. "Batch.VPN" becomes "batch.vpn" and is
  // found.
  std::string lower = toLowerASCII(key);
  for (const auto& k : newerControllerKeys) {
    if (lower == k.key) return true;
    // The dot must follow the listed key directly, so that only whole path segments match.
    // "batch.nfs.path" has a dot at index 9, the length of "batch.nfs", and matches;
    // "batch.nfsroot" has an "r" there and doesn't. The length test comes first so that this index
    // names a real character of the key.
    if (lower.size() > k.key.size() && lower.compare(0, k.key.size(), k.key) == 0 && lower[k.key.size()] == '.') {
      return true;
    }
  }
  return false;
}

// Decodes Data into target without changing this object. target carries no type of its own, so it
// must point to an object of the very record type that info describes: the field functions in info
// receive it as a void pointer, and a mismatched pair would make them treat the memory as the
// wrong type. Errors from the chosen decoder are returned as they are.
Error RawConfig::decodeInto(const RecordInfo& info, void* target) const {
  // Format is compared exactly, including case, so "JSON" isn't taken as "json" and ends in the
  // error below.
  if (Format == "json") return decodeJSONInto(Data, info, target);
  if (Format == "toml") return decodeTOMLInto(Data, info, target, nullptr);
  // An empty or unknown format ends here before any decoder has run, so target is left untouched.
  return errorf("Unsupported format: {}", Format);
}

}  // namespace kryvane::imageconfig
