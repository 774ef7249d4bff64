// The version report: semantic version parsing and the report printed by
// the `version` command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"

namespace kryvane::app {

struct VersionInfo {
  std::string Version;
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Patch = 0;
  std::string Label;
  std::string BuildDate;
  std::string GitHash;
  std::string Variant;
  std::string Arch;
  std::string OS;
  std::string ToolchainVersion;
  std::string Stage;
};

// Returned (wrapped in nothing) when a text is not a semantic version.
const Error& ErrBadSemver();

struct Semver {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::string label;
  Error err;  // on failure the numbers parsed before the failing one stay set
};

// Parses "v?MAJOR.MINOR.PATCH(-LABEL)?".
Semver ParseSemver(std::string_view text);

// The build settings the report is made of.
struct BuildSettings {
  std::string_view version;
  std::string_view buildDate;
  std::string_view gitHash;
  std::string_view variant;
};

// Fills the record from the settings; a version that does not parse is
// logged at Error level and leaves the numbers it could not read at zero.
VersionInfo buildVersionInfo(const BuildSettings& settings);

// The report's text, every line ending in a newline.
std::string versionReport(const VersionInfo& info);

// Writes the report of this build to `out`.
void PrintVersionInfo(Writer& out);

}  // namespace kryvane::app
