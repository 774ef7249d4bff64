#include "platform/console.h"

#include <memory>

#include "platform/windows/handlewriter.h"
#include "platform/windows/win.h"

namespace kryvane::platform {

namespace {

class HandleWriter final : public Writer {
 public:
  // A standard handle is looked up at each write (a service may have none,
  // and it can change); a file handle is owned.
  explicit HandleWriter(DWORD stdHandle) : std_(stdHandle) {}
  explicit HandleWriter(win::Handle file) : file_(std::move(file)) {}

  [[nodiscard]] HANDLE handle() const {
    HANDLE h = file_.valid() ? file_.get() : ::GetStdHandle(std_);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

  Error write(std::string_view bytes) override {
    HANDLE h = handle();
    if (h == nullptr) {
      return Error("write: no such handle");
    }
    DWORD mode = 0;
    if (!file_.valid() && ::GetConsoleMode(h, &mode) != 0) {
      // A console shows UTF-16; bytes would be read in its code page.
      std::wstring w = win::widen(bytes);
      DWORD written = 0;
      if (!w.empty() && ::WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr) == 0) {
        return win::systemError(::GetLastError()).wrap("write");
      }
      return {};
    }
    while (!bytes.empty()) {
      DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
      DWORD n = 0;
      if (::WriteFile(h, bytes.data(), chunk, &n, nullptr) == 0) {
        return win::systemError(::GetLastError()).wrap("write");
      }
      bytes.remove_prefix(n);
    }
    return {};
  }

 private:
  DWORD std_ = 0;
  win::Handle file_;
};

}  // namespace

HANDLE win::writerHandle(const Writer* w) {
  const auto* hw = dynamic_cast<const HandleWriter*>(w);
  return hw != nullptr ? hw->handle() : nullptr;
}

const std::shared_ptr<Writer>& standardOutput() {
  static const std::shared_ptr<Writer> w = std::make_shared<HandleWriter>(STD_OUTPUT_HANDLE);
  return w;
}

const std::shared_ptr<Writer>& standardError() {
  static const std::shared_ptr<Writer> w = std::make_shared<HandleWriter>(STD_ERROR_HANDLE);
  return w;
}

std::shared_ptr<Writer> win::fileWriter(win::Handle file) { return std::make_shared<HandleWriter>(std::move(file)); }

Result<bool> isCharacterDevice(const Writer& w) {
  const auto* hw = dynamic_cast<const HandleWriter*>(&w);
  if (hw == nullptr) {
    return Error("not a file");
  }
  HANDLE h = hw->handle();
  if (h == nullptr) {
    return Error("fstat: no such handle");
  }
  ::SetLastError(NO_ERROR);
  DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
    return win::systemError(::GetLastError()).wrap("GetFileType");
  }
  return type == FILE_TYPE_CHAR;
}

// A console shows colour sequences only in virtual-terminal mode; anything
// that is not a console (a file, a pipe) is left alone.
ConsoleColour enableConsoleColour(const Writer* w) {
  HANDLE h = w != nullptr ? win::writerHandle(w) : nullptr;
  DWORD old = 0;
  if (h == nullptr || ::GetConsoleMode(h, &old) == 0) {
    return ConsoleColour{[] {}, true};
  }
  if (::SetConsoleMode(h, old | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
    return ConsoleColour{[] {}, false};
  }
  return ConsoleColour{[h, old] { ::SetConsoleMode(h, old); }, true};
}

}  // namespace kryvane::platform
