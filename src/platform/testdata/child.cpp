// A small program for the process tests, the same on every system:
//   child args A...     prints each argument as "[A]" on a line
//   child streams       "out" on standard output, "err" on standard error, "out2"
//   child cwd           the working directory
//   child exit N        ends with status N
//   child sleep S       sleeps S seconds
//   child env NAME      the variable's value, or "<unset>"
//   child cat           copies standard input to standard output
//   child tick FILE     appends a line to FILE every 50 ms, for at most 30 s
//   child tree FILE     runs "child tick FILE" and waits for it
//   child orphan        starts "child sleep 20" on this standard output,
//                       prints "hi" and ends without waiting for it
//   child guard FILE    runs "child tick FILE" as a child that ends with
//                       this process, and waits for it
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/buildtarget.h"
#include "platform/console.h"
#include "platform/environ.h"
#include "platform/process.h"

namespace {

// A copy of this program running `args`, its outputs on this one's.
int runSelf(const std::vector<std::string>& args, bool wait, bool endsWithParent = false) {
  auto self = kryvane::platform::executablePath();
  if (!self.ok()) return 2;
  kryvane::platform::ProcessSpec spec;
  spec.program = *self;
  spec.args = args;
  spec.stdoutTo = kryvane::platform::standardOutput();
  spec.stderrTo = kryvane::platform::standardError();
  spec.endsWithParent = endsWithParent;
  kryvane::platform::Process p(spec);
  if (p.start()) return 2;
  if (!wait) {
    (void)kryvane::platform::standardOutput()->write("hi\n");
    std::_Exit(0);  // no destructors: the grandchild must stay
  }
  return p.wait() ? 1 : 0;
}

}  // namespace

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
    // Names compared as the system does: without regard to case on Windows.
    auto fold = [](std::string t) {
      if (kryvane::platform::builtForWindows) {
        for (char& c : t) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      }
      return t;
    };
    std::string value = "<unset>";
    const std::string prefix = fold(args[2] + "=");
    for (const auto& e : kryvane::platform::environment()) {
      if (fold(e.substr(0, prefix.size())) == prefix) value = e.substr(prefix.size());
    }
    (void)standardOutput()->write(value + "\n");
  } else if (mode == "cat" && args.size() == 2) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) (void)standardOutput()->write(std::string(buf, n));
  } else if (mode == "tick" && args.size() == 3) {
    for (int i = 0; i < 600; ++i) {
      std::ofstream(std::filesystem::path(std::u8string(args[2].begin(), args[2].end())), std::ios::app) << "tick\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } else if (mode == "tree" && args.size() == 3) {
    return runSelf({"tick", args[2]}, true);
  } else if (mode == "guard" && args.size() == 3) {
    return runSelf({"tick", args[2]}, true, true);
  } else if (mode == "orphan" && args.size() == 2) {
    return runSelf({"sleep", "20"}, false);
  } else {
    return 2;
  }
  return 0;
}
