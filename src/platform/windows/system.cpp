/*
 * Fetches the computer's DNS host name and the current account's name, each by asking Windows for
 * the length first and then for the text in UTF-16.
 */
#include "platform/system.h"

#include "platform/windows/win.h"

#define SECURITY_WIN32
#include <secext.h>

namespace kryvane::platform {

Result<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) {
    return win::systemError(::GetLastError()).wrap("GetComputerNameEx");
  }
  std::wstring buf(size, L'\0');
  if (::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size) == 0) {
    return win::systemError(::GetLastError()).wrap("GetComputerNameEx");
  }
  // The first call's size counts the terminating null, the successful call's does not: for "web01"
  // it goes from 6 to 5, so this cuts the null off.
  buf.resize(size);
  return win::narrow(buf);
}

// The account as DOMAIN\user (the SAM-compatible name).
Result<std::string> currentUserName() {
  ULONG size = 0;
  ::GetUserNameExW(NameSamCompatible, nullptr, &size);
  if (size == 0) {
    return win::systemError(::GetLastError()).wrap("GetUserNameEx");
  }
  std::wstring buf(size, L'\0');
  if (::GetUserNameExW(NameSamCompatible, buf.data(), &size) == 0) {
    return win::systemError(::GetLastError()).wrap("GetUserNameEx");
  }
  buf.resize(size);
  return win::narrow(buf);
}

}  // namespace kryvane::platform
