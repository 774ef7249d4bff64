// Dotted versions: parsing, comparing, reading a backend's "GET /info"
// answer, and the finding that compares a peer's version with a minimum.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "selfcheck/report.h"

namespace kryvane::selfcheck {

struct Version {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;      // 0 when the text has only two parts
  std::string Extra;  // from the first "-", "+" or blank on; may be empty

  // Orders by Major, Minor, Patch; Extra is ignored.
  [[nodiscard]] int Compare(const Version& other) const;
};

// "v3.13", "3.13.0-rc1"; anything else fails with "%q is not a version".
kryvane::Result<Version> ParseVersion(std::string_view s);

// The version text of a "GET /info" body, or why there is none.
kryvane::Result<std::string> ParseInfoVersion(std::string_view body);

// One finding comparing `got` (the peer's version) with `minimum`.
Result CheckMinVersion(const std::string& id, const std::string& peer, const std::string& got,
                       const std::string& minimum);

}  // namespace kryvane::selfcheck
