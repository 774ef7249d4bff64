#include <string>
#include <vector>

#include "app/app.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/stdhandles.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a closed standard one must not be
  // handed to a file or socket.
  kryvane::platform::reserveStandardHandles();
  // Then: inherited signal actions must not decide how writes and child
  // processes behave.
  kryvane::platform::setUpProcessSignals();
  return kryvane::app::Main(kryvane::platform::commandLineArguments(argc, argv));
}
