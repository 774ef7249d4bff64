/*
 * Converts text between UTF-8 and UTF-16, turns system error codes into errors with readable text,
 * and reads facts from the process's access token. The conversions and the token query measure
 * first and then fill a buffer of that size. Error texts pass through narrow, and paths through
 * widen before their slashes are turned.
 */
#include "platform/windows/win.h"

#include <climits>

namespace kryvane::platform::win {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > INT_MAX) return {};
  const int in = static_cast<int>(s.size());
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), in, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), in, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  // One UTF-16 unit gives at most three UTF-8 bytes, so this limit keeps the measured length
  // within an int. Longer input gives an empty string.
  if (s.size() > INT_MAX / 3) return {};
  const int in = static_cast<int>(s.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buf),  // the API's documented convention
      0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = narrow(std::wstring_view(buf, n));
  }
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, and LocalFree is the call
  // that releases it; `text` already holds its own copy.
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) {
    text = "system error " + std::to_string(code);
  }
  return text;
}

Error systemError(DWORD code) { return Error::withPayload<DWORD>(code, errorText(code)); }

std::wstring widePath(std::string_view path) {
  std::wstring w = widen(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

Result<std::vector<unsigned char>> processTokenInformation(TOKEN_INFORMATION_CLASS what) {
  HANDLE raw = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw) == 0) {
    return systemError(::GetLastError()).wrap("OpenProcessToken");
  }
  // Owns the token from here, so every return below closes it.
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), what, nullptr, 0, &size);
  if (size == 0) {
    return systemError(::GetLastError()).wrap("GetTokenInformation");
  }
  std::vector<unsigned char> buf(size);
  if (::GetTokenInformation(token.get(), what, buf.data(), size, &size) == 0) {
    return systemError(::GetLastError()).wrap("GetTokenInformation");
  }
  return buf;
}

}  // namespace kryvane::platform::win
