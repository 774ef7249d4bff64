#include "platform/startup.h"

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
  CombinedOutput r = runCombinedOutput(Context::background(), "cmd",
                                       {"/C", std::string("regsvr32 /s ") + dll}, dir);
  if (r.err) {
    plainLog(std::string("[Warning] failed to register DLL ") + dll + " with error: " + r.err.text() +
             " and output: " + r.output);
    return;
  }
  plainLog(std::string("[Info] successfully registered system DLL ") + dll);
}

}  // namespace kryvane::platform
