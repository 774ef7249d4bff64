#include "supervisor/runner.h"

#include <gtest/gtest.h>

namespace kryvane::supervisor {
namespace {

TEST(Runner, TransientStatusIsNotAnyError) { EXPECT_FALSE(isTransientExecErr(Error("x"))); }

}  // namespace
}  // namespace kryvane::supervisor
