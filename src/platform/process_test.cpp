/*
 * Checks that a process can find its own executable, whose path must contain "platform_test".
 */
#include "platform/process.h"

#include <gtest/gtest.h>


namespace kryvane::platform {
namespace {

TEST(Process, ExecutablePathIsThisTest) {
  auto p = executablePath();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_NE(p->find("platform_test"), std::string::npos) << *p;
}

}  // namespace
}  // namespace kryvane::platform
