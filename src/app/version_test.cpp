/*
 * Checks how version text becomes numbers, a label or an error, and how the result is laid out as
 * a report. ParseSemver is tried directly over a table. buildVersionInfo is then fed one good and
 * one bad version, and versionReport is run on what comes back. The bad version also has to leave
 * a log line, which is read through a LogCapture.
 */
#include "app/version.h"

#include <gtest/gtest.h>

#include "support/capture.h"

namespace kryvane::app {
namespace {

TEST(ParseSemver, Cases) {
  struct Case {
    std::string text;
    uint32_t major, minor, patch;
    std::string label;
    std::string err;  // empty: success
  };
  // Numbers are kept up to the first one that overflows: "7.8.4294967296-x" yields 7 and 8, but
  // patch 0 and no label. Text of the wrong shape yields zeros throughout. The label is whatever
  // follows the first hyphen, later hyphens included.
  const Case cases[] = {
      {"3.13.4", 3, 13, 4, "", ""},
      {"v2.0.1-rc1", 2, 0, 1, "rc1", ""},
      {"1.0.0-rc.1-x+meta", 1, 0, 0, "rc.1-x+meta", ""},
      {"0.0.0-", 0, 0, 0, "", ""},
      {"1.2", 0, 0, 0, "", "Bad semver string format"},
      {"V1.2.3", 0, 0, 0, "", "Bad semver string format"},
      {" 1.2.3", 0, 0, 0, "", "Bad semver string format"},
      {"1.2.3\n", 0, 0, 0, "", "Bad semver string format"},
      {"1.2.3-a\nb", 0, 0, 0, "", "Bad semver string format"},
      {"", 0, 0, 0, "", "Bad semver string format"},
      {"4294967295.1.2", 4294967295U, 1, 2, "", ""},
      {"4294967296.1.2", 0, 0, 0, "",
       R"(failed to parse major verion as uint32: parsing "4294967296": value out of range)"},
      {"1.99999999999999999999.2", 1, 0, 0, "",
       R"(failed to parse minor version as uint32: parsing "99999999999999999999": value out of range)"},
      {"7.8.4294967296-x", 7, 8, 0, "",
       R"(failed to parse patch version as uint32: parsing "4294967296": value out of range)"},
  };
  for (const auto& c : cases) {
    Semver v = ParseSemver(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_EQ(v.label, c.label) << c.text;
    if (c.err.empty()) {
      EXPECT_FALSE(v.err) << c.text << ": " << v.err;
    } else {
      EXPECT_EQ(v.err.text(), c.err) << c.text;
    }
  }
  // The table compares message text; this ties the failure to the sentinel that callers test with
  // is().
  EXPECT_TRUE(ParseSemver("1.2").err.is(ErrBadSemver()));
}

TEST(VersionInfo, ReportLayout) {
  VersionInfo info = buildVersionInfo({"v2.0.1-rc1", "2026-12-15T01:00:00Z", "abc123", "mingw64"});
  // Overwritten so that the expected report does not depend on the compiler that built the test.
  info.ToolchainVersion = "gcc 12.2.0";
  EXPECT_EQ(versionReport(info),
            "Kryvane VM Controller Orchestrator vv2.0.1-rc1\n"
            "\n"
            "Major          : 2\n"
            "Minor          : 0\n"
            "Patch          : 1\n"
            "Label          : rc1\n"
            "Git Commit Hash: abc123\n"
            "Build Date     : 2026-12-15T01:00:00Z\n"
            "Variant        : mingw64\n"
            "Arch           : amd64\n"
            "OS             : windows\n"
            "Toolchain      : gcc 12.2.0\n");
  EXPECT_EQ(info.Stage, "");
}

TEST(VersionInfo, UnparsableVersionIsLoggedAndShowsZeros) {
  // Must exist before buildVersionInfo runs, since the error is logged during that call.
  testsupport::LogCapture capture;
  VersionInfo info = buildVersionInfo({"1.2", "d", "h", "mingw64"});
  const std::string log = capture.text();
  EXPECT_EQ(info.Version, "1.2");
  EXPECT_EQ(info.Major, 0U);
  EXPECT_EQ(info.Minor, 0U);
  EXPECT_EQ(info.Patch, 0U);
  EXPECT_NE(log.find(R"("log_level":"Error","data":"failed to parse '1.2' as semver: bad semver string format")"),
            std::string::npos)
      << log;
  EXPECT_NE(versionReport(info).find("Major          : 0\n"), std::string::npos);
}

}  // namespace
}  // namespace kryvane::app
