#include "platform/cmdline.h"

#include <gtest/gtest.h>

namespace kryvane::platform {
namespace {

// The results follow the C runtime's parsing rules: 2n backslashes before a
// quote give n backslashes and a delimiter, 2n+1 give n and a literal quote,
// backslashes elsewhere are literal.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"with space", "\"with space\""},
      {"tab\tx", "\"tab\tx\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "back\\slash"},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"x\\\"y", "\"x\\\\\\\"y\""},
      {"\\\\\"", "\"\\\\\\\\\\\"\""},
      {"ü 設定", "\"ü 設定\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsQuoteArgument(c.arg), c.quoted) << c.arg;
  }
}

TEST(WindowsCommandLine, ProgramIsOnlyWrapped) {
  EXPECT_EQ(windowsCommandLine("cmd", {"/C", "regsvr32 /s userenv.dll"}), "cmd /C \"regsvr32 /s userenv.dll\"");
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\K\\openssl.exe", {"version"}),
            "\"C:\\Program Files\\K\\openssl.exe\" version");
}

}  // namespace
}  // namespace kryvane::platform
