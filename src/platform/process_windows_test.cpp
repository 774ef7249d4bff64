// Windows-only behaviour of the process facility.
#include <gtest/gtest.h>

#include <memory>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/startup.h"

namespace kryvane::platform {
namespace {

TEST(WindowsProcess, ConsoleProgramIsInteractive) {
  auto r = isInteractiveSession();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
}

TEST(WindowsProcess, ProgramIsFoundInThePath) {
  auto r = runCombinedOutput(Context::background(), "cmd", {"/C", "echo hello there"}, "");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.output, "hello there\r\n");
}

class Capture final : public Writer {
 public:
  Error write(std::string_view b) override {
    text.append(b);
    return {};
  }
  std::string text;
};

TEST(WindowsProcess, LibraryRegistrationReportsItsOutcome) {
  auto cap = std::make_shared<Capture>();
  setPlainLogDestination(cap);
  registerSystemLibraries();
  setPlainLogDestination(nullptr);
  const bool ok = cap->text.find(" [Info] successfully registered system DLL userenv.dll\n") != std::string::npos;
  const bool warned = cap->text.find(" [Warning] failed to register DLL userenv.dll with error: ") != std::string::npos;
  EXPECT_TRUE(ok || warned) << cap->text;
}

}  // namespace
}  // namespace kryvane::platform
