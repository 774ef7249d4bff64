// The records a service's recovery actions are handed to the service
// manager in (Wine's keeps none, so what is built is tested here).
#include <gtest/gtest.h>

#include <chrono>

#include "platform/windows/servicecontrol.h"

namespace kryvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(WindowsRecoveryActions, OneRestartPerPauseAndTheResetPeriod) {
  FailureActionsRecord rec(RecoveryActions{{5s, 30s, 60s}, 24h, true});
  EXPECT_EQ(rec.actions.dwResetPeriod, 86400U) << "seconds";
  EXPECT_EQ(rec.actions.lpRebootMsg, nullptr);
  EXPECT_EQ(rec.actions.lpCommand, nullptr);
  ASSERT_EQ(rec.actions.cActions, 3U);
  ASSERT_EQ(rec.actions.lpsaActions, rec.steps.data());
  const DWORD delays[] = {5000, 30000, 60000};  // milliseconds
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rec.actions.lpsaActions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(rec.actions.lpsaActions[i].Delay, delays[i]);
  }
  EXPECT_EQ(rec.flag.fFailureActionsOnNonCrashFailures, TRUE);

  FailureActionsRecord none(RecoveryActions{{}, 0s, false});
  EXPECT_EQ(none.actions.cActions, 0U);
  EXPECT_EQ(none.actions.lpsaActions, nullptr);
  EXPECT_EQ(none.flag.fFailureActionsOnNonCrashFailures, FALSE);
}

}  // namespace
}  // namespace kryvane::platform
