#include "platform/signals.h"

#include <signal.h>

namespace kryvane::platform {

void setUpProcessSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // No flags: SA_NOCLDWAIT is cleared with the ignored action.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
}

}  // namespace kryvane::platform
