// The command runner's tests: where the PowerShell stand-in is, and the
// fixture that puts it first in PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/exec.h"
#include "support/capture.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

namespace kryvane::commandrunner {

// The stand-in's folder as an absolute path of this system: the Windows
// build names it with a Unix path, which the look-up in PATH passes over
// (it takes absolute folders only); under Wine it becomes Z:\...
inline std::string standinDir() {
  std::u8string p =
      std::filesystem::absolute(std::filesystem::path(KRYVANE_SCRIPT_STANDIN_DIR)).make_preferred().u8string();
  return {p.begin(), p.end()};
}

// Puts the PowerShell stand-in (tools/script-standin, the same program on
// every system) first in PATH and captures the log. A test changes more of
// the environment through env_, which puts all of it back.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", standinDir() + platform::pathListSeparator + testsupport::lookupEnv("PATH").value_or(""));
  }
  std::string logText() { return log_.text(); }

  testsupport::ScopedEnv env_;
  testsupport::LogCapture log_;
  testsupport::TempDir dir_;
};

}  // namespace kryvane::commandrunner
