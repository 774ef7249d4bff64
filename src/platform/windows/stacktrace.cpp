#include "platform/stacktrace.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/windows/win.h"

namespace kryvane::platform {

namespace {

// "??+0xOFFSET (module.dll)", the offset within the module: without debug symbols that is what names a frame
// reliably (a map file or the PDB turns it into a function later).
std::string frameText(void* addr) {
  HMODULE module = nullptr;
  std::string name = "??";
  uintptr_t base = 0;
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(addr), &module) != 0) {
    wchar_t path[MAX_PATH] = {};
    DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring_view p(path, n);
    auto slash = p.find_last_of(L"\\/");
    name = win::narrow(slash == std::wstring_view::npos ? p : p.substr(slash + 1));
    base = reinterpret_cast<uintptr_t>(module);
  }
  std::array<char, 32> off{};
  std::snprintf(off.data(), off.size(), "+0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr) - base));
  return std::string("??") + off.data() + " (" + name + ")";
}

}  // namespace

std::string stackTrace(int skip) {
  std::array<void*, 64> frames{};
  // This function's own frame is always left out.
  DWORD first = 1 + static_cast<DWORD>(skip > 0 ? skip : 0);
  USHORT n = ::RtlCaptureStackBackTrace(first, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    out += "#" + std::to_string(i) + " " + frameText(frames.at(i)) + "\n";
  }
  if (!out.empty()) {
    out.pop_back();
  }
  return out;
}

}  // namespace kryvane::platform
