// A Windows program's version resource as the system reads it, for tests of
// what a build stamps into its programs.
#pragma once

#include <map>
#include <string>

namespace kryvane::testsupport {

struct PEVersion {
  std::string fixed;  // FILEVERSION as "a.b.c.d"
  std::string fixedProduct;
  std::map<std::string, std::string> strings;  // the US English string table
  std::string error;                           // empty when read
};

// GetFileVersionInfoW and VerQueryValueW on `path` (Windows only).
PEVersion readPEVersion(const std::string& path);

}  // namespace kryvane::testsupport
