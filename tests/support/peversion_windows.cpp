/*
 * Loads a program's whole version resource into one buffer, then asks for pointers into that
 * buffer: first the fixed version numbers, then a set of named strings. A failure to load the
 * resource ends the read with `error` set. A query that finds nothing just leaves its field or map
 * entry out, so `error` stays empty then.
 */
#include "support/peversion.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <vector>

namespace kryvane::testsupport {
namespace {

std::string narrow(const wchar_t* w, UINT len) {
  // The reported length may count the terminating null, which a std::string would keep as a
  // character and so fail comparisons.
  std::wstring ws(w, len);
  while (!ws.empty() && ws.back() == L'\0') ws.pop_back();
  return std::filesystem::path(ws).string();
}

std::string fourPart(DWORD ms, DWORD ls) {
  return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." + std::to_string(HIWORD(ls)) + "." +
         std::to_string(LOWORD(ls));
}

}  // namespace

PEVersion readPEVersion(const std::string& path) {
  PEVersion out;
  std::wstring wpath = std::filesystem::path(path).wstring();
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(wpath.c_str(), &ignored);
  if (size == 0) {
    out.error = "GetFileVersionInfoSizeW: error " + std::to_string(::GetLastError());
    return out;
  }
  std::vector<unsigned char> block(size);
  if (::GetFileVersionInfoW(wpath.c_str(), 0, size, block.data()) == 0) {
    out.error = "GetFileVersionInfoW: error " + std::to_string(::GetLastError());
    return out;
  }
  void* p = nullptr;
  UINT len = 0;
  if (::VerQueryValueW(block.data(), L"\\", &p, &len) != 0 && len >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
    out.fixed = fourPart(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    out.fixedProduct = fourPart(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  }
  for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"OriginalFilename",
                              L"ProductName", L"ProductVersion"}) {
    // The table name is hex: language 0409 (US English), then code page 04B0 (1200, Unicode).
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (::VerQueryValueW(block.data(), key.c_str(), &p, &len) != 0 && len > 0) {
      out.strings[std::filesystem::path(name).string()] = narrow(static_cast<const wchar_t*>(p), len);
    }
  }
  return out;
}

}  // namespace kryvane::testsupport
