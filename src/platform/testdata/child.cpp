// A small program for the process tests, the same on every system:
//   child args A...     prints each argument as "[A]" on a line
//   child streams       "out" on standard output, "err" on standard error, "out2"
//   child cwd           the working directory
//   child exit N        ends with status N
//   child sleep S       sleeps S seconds
//   child env NAME      the variable's value, or "<unset>"
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/environ.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using kryvane::platform::standardError;
  using kryvane::platform::standardOutput;
  const std::vector<std::string> args = kryvane::platform::commandLineArguments(argc, argv);
  if (args.size() < 2) return 2;
  const std::string& mode = args[1];
  if (mode == "args") {
    for (size_t i = 2; i < args.size(); ++i) (void)standardOutput()->write("[" + args[i] + "]\n");
  } else if (mode == "streams") {
    (void)standardOutput()->write("out\n");
    (void)standardError()->write("err\n");
    (void)standardOutput()->write("out2\n");
  } else if (mode == "cwd" && args.size() == 2) {
    auto u8 = std::filesystem::current_path().u8string();
    (void)standardOutput()->write(std::string(u8.begin(), u8.end()) + "\n");
  } else if (mode == "exit" && args.size() == 3) {
    return std::stoi(args[2]);
  } else if (mode == "sleep" && args.size() == 3) {
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(args[2])));
  } else if (mode == "env" && args.size() == 3) {
    // The environment as UTF-8 (std::getenv gives the Windows code page).
    std::string value = "<unset>";
    for (const auto& e : kryvane::platform::environment()) {
      if (e.starts_with(args[2] + "=")) value = e.substr(args[2].size() + 1);
    }
    (void)standardOutput()->write(value + "\n");
  } else {
    return 2;
  }
  return 0;
}
