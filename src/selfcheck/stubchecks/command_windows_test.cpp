// The check command on Windows with no standard output: the report cannot
// be written, which is exit code 3, never a report sent somewhere else.
#include <gtest/gtest.h>

#include <windows.h>
#include "selfcheck/stubchecks/command.h"
#include "support/tempdir.h"

namespace kryvane::selfcheck::stubchecks {
namespace {

// Sets a standard handle for the test's length.
class StdHandleSwap {
 public:
  StdHandleSwap(DWORD which, HANDLE h) : which_(which), old_(::GetStdHandle(which)) { ::SetStdHandle(which, h); }
  ~StdHandleSwap() { ::SetStdHandle(which_, old_); }
  StdHandleSwap(const StdHandleSwap&) = delete;
  StdHandleSwap& operator=(const StdHandleSwap&) = delete;

 private:
  DWORD which_;
  HANDLE old_;
};

TEST(CheckCommandWindows, NoStandardOutputIsExitCodeThree) {
  testsupport::TempDir dir;
  CommandBuild build;
  build.repoHost = "127.0.0.1:1";
  for (HANDLE missing : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    StdHandleSwap out(STD_OUTPUT_HANDLE, missing);
    StdHandleSwap err(STD_ERROR_HANDLE, missing);
    EXPECT_EQ(runWindowsSelfCheck({"check", "-json", "-timeout", "1s", "-configdir", dir.path().string()}, build), 3);
    EXPECT_EQ(runWindowsSelfCheck({"check", "-no-color", "-timeout", "1s", "-configdir", dir.path().string()}, build),
              3);
  }
}

}  // namespace
}  // namespace kryvane::selfcheck::stubchecks
