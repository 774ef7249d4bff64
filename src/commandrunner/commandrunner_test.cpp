#include "commandrunner/commandrunner.h"

#include <gtest/gtest.h>

namespace kryvane::commandrunner {
namespace {

TEST(RunError, AbsentRecord) { EXPECT_EQ(runErrorText(nullptr), "<nil>"); }

}  // namespace
}  // namespace kryvane::commandrunner
