#include "platform/environ.h"

#include <cstdlib>

#include "platform/windows/win.h"

namespace kryvane::platform {

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0';) {
    std::wstring_view entry(e);
    out.push_back(win::narrow(entry));
    e += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

// _wputenv_s changes the C runtime's copies (std::getenv) and the process's
// own environment (children) together.
void setEnv(const std::string& name, const std::string& value) {
  (void)::_wputenv_s(win::widen(name).c_str(), win::widen(value).c_str());
}

void unsetEnv(const std::string& name) { (void)::_wputenv_s(win::widen(name).c_str(), L""); }

}  // namespace kryvane::platform
