// The check command's argument handling and the service command line split:
// arguments separated by NUL bytes, any bytes inside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"
#include "selfcheck/stubchecks/command.h"
#include "selfcheck/stubchecks/stubcheck.h"

namespace sc = kryvane::selfcheck::stubchecks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Empty input still gives one argument, the empty string, so args is never empty here.
  std::vector<std::string> args;
  size_t start = 0;
  // The index runs one past the last byte, so the end of input closes the final argument as a NUL
  // does: "a\0b" gives "a" and "b", "a\0" gives "a" and "".
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  (void)sc::isSelfCheckCommand(args);
  kryvane::FlagSet fs("check");
  std::string configDir;
  fs.String(&configDir, "configdir", "C:\\Program Files\\Ferrowyn Labs\\Kryvane VM Controller", "directory");
  sc::checkFlags flags;
  flags.registerFlags(fs);
  kryvane::Error err = fs.parse(args);
  // Parsing may only consume arguments; more left over than given would mean it invented some.
  if (!err && fs.args().size() > args.size()) __builtin_trap();
  (void)fs.usage();
  std::string exe = sc::serviceExe(input);
  // The executable is cut out of the command line, so it cannot be longer.
  if (exe.size() > input.size()) __builtin_trap();
  (void)sc::hostPort(input, "80");
  (void)sc::hostOnly(input);
  return 0;
}
