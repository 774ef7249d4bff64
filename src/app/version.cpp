/*
 * Turns the build's version settings into a printable report. The version text is split by a
 * regular expression, its numbers are range-checked, and the results are copied into a record that
 * is then formatted as aligned lines. A version that fails to parse does not stop the report: the
 * failure is logged and the raw text is still shown.
 */
#include "app/version.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <limits>

#include "base/text.h"
#include "kryvane/buildinfo.h"
#include "logger/logger.h"

namespace kryvane::app {

const Error& ErrBadSemver() {
  static const Error e = Error::sentinel("Bad semver string format");
  return e;
}

namespace {

// Held once for the process.
const RE2& semverRegexp() {
  // The fourth group is optional and takes everything after the first hyphen: "v1.2.3-rc-1" gives
  // 1, 2, 3 and "rc-1", while "1.2" does not match.
  static const RE2 re(R"(^v?(\d+)\.(\d+)\.(\d+)(?:-(.*))?$)");
  return re;
}

// Parses a decimal text into 32 bits; the error names the text.
Error parseUint32(const std::string& s, uint32_t& out) {
  // Parsing into 64 bits lets the comparison catch values just above the 32-bit range: 4294967295
  // passes, 4294967296 does not. Longer numbers that overflow 64 bits are caught through ec. On
  // failure out is left untouched.
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v > std::numeric_limits<uint32_t>::max()) {
    return Error("parsing " + quote(s) + ": value out of range");
  }
  out = static_cast<uint32_t>(v);
  return {};
}

// Clang defines __GNUC__ as well, so it has to be tested first. The view refers to a string
// literal and stays valid for the whole run.
std::string_view toolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

Semver ParseSemver(std::string_view text) {
  Semver out;
  std::string major;
  std::string minor;
  std::string patch;
  std::string label;
  if (!RE2::FullMatch(text, semverRegexp(), &major, &minor, &patch, &label)) {
    out.err = ErrBadSemver();
    return out;
  }
  // The pattern admits only digits here, so the conversion can fail only on size. For
  // "1.4294967296.3" major stays 1, while minor and patch keep their zero and the label stays
  // empty.
  if (Error e = parseUint32(major, out.major)) {
    out.err = e.wrap("failed to parse major verion as uint32");
    return out;
  }
  if (Error e = parseUint32(minor, out.minor)) {
    out.err = e.wrap("failed to parse minor version as uint32");
    return out;
  }
  if (Error e = parseUint32(patch, out.patch)) {
    out.err = e.wrap("failed to parse patch version as uint32");
    return out;
  }
  out.label = label;
  return out;
}

VersionInfo buildVersionInfo(const BuildSettings& settings) {
  VersionInfo info;
  info.Version = std::string(settings.version);
  Semver v = ParseSemver(settings.version);
  if (v.err) {
    logger::Error("Failed to parse '{}' as semver: {}", settings.version, v.err);
  }
  info.Major = v.major;
  info.Minor = v.minor;
  info.Patch = v.patch;
  info.Label = v.label;
  info.BuildDate = std::string(settings.buildDate);
  info.GitHash = std::string(settings.gitHash);
  info.Variant = std::string(settings.variant);
  info.Arch = "amd64";
  info.OS = "windows";
  info.ToolchainVersion = std::string(toolchainVersion());
  return info;
}

std::string versionReport(const VersionInfo& info) {
  std::string out = fmt::format("Kryvane VM Controller Orchestrator v{}\n\n", info.Version);
  // Labels are padded to 15 columns, exactly the length of "Git Commit Hash"; a longer label would
  // push its colon out of line.
  auto line = [&out](std::string_view label, const auto& value) { out += fmt::format("{:<15}: {}\n", label, value); };
  line("Major", info.Major);
  line("Minor", info.Minor);
  line("Patch", info.Patch);
  line("Label", info.Label);
  line("Git Commit Hash", info.GitHash);
  line("Build Date", info.BuildDate);
  line("Variant", info.Variant);
  line("Arch", info.Arch);
  line("OS", info.OS);
  line("Toolchain", info.ToolchainVersion);
  return out;
}

void PrintVersionInfo(Writer& out) {
  VersionInfo info =
      buildVersionInfo(BuildSettings{buildinfo::Version, buildinfo::BuildDate, buildinfo::GitHash, buildinfo::Variant});
  (void)out.write(versionReport(info));
}

}  // namespace kryvane::app
