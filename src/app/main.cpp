#include <string>
#include <vector>

#include "app/app.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  return kryvane::app::Main(kryvane::platform::commandLineArguments(argc, argv));
}
