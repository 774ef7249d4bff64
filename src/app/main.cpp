#include <string>
#include <vector>

#include "app/app.h"
#include "platform/process.h"
#include "platform/stdhandles.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a closed standard one must not be
  // handed to a file or socket.
  kryvane::platform::reserveStandardHandles();
  return kryvane::app::Main(kryvane::platform::commandLineArguments(argc, argv));
}
