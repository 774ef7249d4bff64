#include <string>
#include <vector>

#include "app/app.h"
#include "platform/process.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // First: inherited signal actions must not decide how writes and child
  // processes behave.
  kryvane::platform::setUpProcessSignals();
  return kryvane::app::Main(kryvane::platform::commandLineArguments(argc, argv));
}
