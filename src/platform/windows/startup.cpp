#include "platform/startup.h"

#include <chrono>

#include "base/context.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/windows/win.h"

namespace kryvane::platform {

void registerSystemLibraries() {
  constexpr const char* dll = "userenv.dll";
  wchar_t sys[MAX_PATH] = {};
  UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  std::string dir = n > 0 && n < MAX_PATH ? win::narrow(sys) : "C:\\Windows\\System32";
  // A registration that hangs (regsvr32 waiting on a desktop that a
  // service does not have) must not hold up the start: it is given a minute.
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::minutes(1));
  // cmd by its full path (a bare name would be looked for in the program's
  // folder and the current folder first); cmd finds regsvr32 in its
  // working folder, System32, before anywhere else.
  CombinedOutput r = runCombinedOutput(ctx, dir + "\\cmd.exe", {"/C", std::string("regsvr32 /s ") + dll}, dir);
  cancel();
  if (r.err) {
    plainLog(std::string("[Warning] failed to register DLL ") + dll + " with error: " + r.err.text() +
             " and output: " + r.output);
    return;
  }
  plainLog(std::string("[Info] successfully registered system DLL ") + dll);
}

}  // namespace kryvane::platform
