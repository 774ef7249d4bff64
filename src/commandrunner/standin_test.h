// The command runner's tests: where the PowerShell stand-in is.
#pragma once

#include <filesystem>
#include <string>

namespace kryvane::commandrunner {

// The stand-in's folder as an absolute path of this system: the Windows
// build names it with a Unix path, which the look-up in PATH passes over
// (it takes absolute folders only); under Wine it becomes Z:\...
inline std::string standinDir() {
  std::u8string p =
      std::filesystem::absolute(std::filesystem::path(KRYVANE_SCRIPT_STANDIN_DIR)).make_preferred().u8string();
  return {p.begin(), p.end()};
}

}  // namespace kryvane::commandrunner
