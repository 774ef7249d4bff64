/*
 * Makes a symbolic link through CreateSymbolicLinkW and gives back the error number as text when
 * that fails.
 */
#include "support/links.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <filesystem>

namespace kryvane::testsupport {

std::string makeSymlink(const std::string& target, const std::string& link, bool directory) {
  std::wstring t = std::filesystem::path(target).wstring();
  std::wstring l = std::filesystem::path(link).wstring();
  // The link stores its target as written, and Windows doesn't follow a relative target with
  // forward slashes.
  std::replace(t.begin(), t.end(), L'/', L'\\');
  std::replace(l.begin(), l.end(), L'/', L'\\');
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (::CreateSymbolicLinkW(l.c_str(), t.c_str(), flags) == 0) {
    return "CreateSymbolicLinkW: error " + std::to_string(::GetLastError());
  }
  return "";
}

}  // namespace kryvane::testsupport
