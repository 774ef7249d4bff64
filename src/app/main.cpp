#include <string>
#include <vector>

#include "app/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return kryvane::app::Main(args);
}
