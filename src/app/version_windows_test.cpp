// The version resource of the built program, read back as Windows reads it.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/peversion.h"

namespace kryvane {
namespace {

TEST(VersionResource, TheProgramCarriesItsReleaseVersionAndNames) {
  testsupport::PEVersion v = testsupport::readPEVersion(KRYVANE_BINARY);
  // Stops here on a read failure, because the comparisons below would then only report missing
  // fields.
  ASSERT_TRUE(v.error.empty()) << v.error;

  const std::string version = KRYVANE_VERSION_TEXT;
  std::smatch m;
  std::string numbers = "0.0.0.0";
  if (std::regex_search(version, m, std::regex(R"((\d+)\.(\d+)\.(\d+))"))) {
    numbers = m[1].str() + "." + m[2].str() + "." + m[3].str() + ".0";
  }
  EXPECT_EQ(v.fixed, numbers);
  EXPECT_EQ(v.fixedProduct, numbers);
  // The string fields carry the full version text, label included, unlike the numeric fields.
  EXPECT_EQ(v.strings["FileVersion"], version);
  EXPECT_EQ(v.strings["ProductVersion"], version);
  EXPECT_EQ(v.strings["ProductName"], "Kryvane VM Controller Orchestrator");
  EXPECT_EQ(v.strings["OriginalFilename"], "kryvane-vm-svc.exe");
  EXPECT_EQ(v.strings["CompanyName"], "Kryvane");
  EXPECT_FALSE(v.strings["FileDescription"].empty());
}

}  // namespace
}  // namespace kryvane
