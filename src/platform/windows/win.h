// Shared helpers of the Windows backend: UTF-8 <-> UTF-16 at the seam,
// system error texts, and an owning handle.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace kryvane::platform::win {

// UTF-8 to UTF-16. Invalid sequences become U+FFFD.
std::wstring widen(std::string_view s);
// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view s);

// The system's text for an error code, without the trailing line break.
std::string errorText(DWORD code);
// Error(errorText(code)) with the code as payload.
Error systemError(DWORD code);

// "op path: <system text>", lower-cased, carrying errNotExist() or
// errPermission() (files.h) for those classes.
Error fileError(std::string_view op, const std::string& path, DWORD code);

// A path as the wide-character APIs take it: forward slashes become
// backslashes (a Linux-style absolute path then names the current drive's
// root, which is how Wine maps the Linux file system).
std::wstring widePath(std::string_view path);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  // Closes now; the result of CloseHandle (false when there was nothing to close is not a failure).
  bool reset() {
    bool ok = true;
    if (h_ != nullptr) {
      ok = ::CloseHandle(h_) != 0;
      h_ = nullptr;
    }
    return ok;
  }

 private:
  HANDLE h_ = nullptr;
};

// One class of information about this process's access token
// (GetTokenInformation), in a buffer of the size the system asks for.
Result<std::vector<unsigned char>> processTokenInformation(TOKEN_INFORMATION_CLASS what);

}  // namespace kryvane::platform::win
