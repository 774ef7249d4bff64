#include "platform/console.h"

#include <ctime>
#include <mutex>

#include "platform/windows/handlewriter.h"
#include "platform/windows/security.h"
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

// Windows has no permission bits. A file for its owner alone (`permIfNew`
// without group or other bits, as the log is) gets the private access list
// of platform/privatedir.h, also when it exists already: a log beside the
// program would otherwise inherit Program Files' read access for Users.
// Any other file takes its folder's inherited access list.
Result<std::shared_ptr<Writer>> openFileWriter(const std::string& path, OpenMode mode, uint32_t permIfNew) {
  const bool ownerOnly = (permIfNew & 077U) == 0;
  // Appending handles write at the end every time, as O_APPEND does.
  DWORD access = mode == OpenMode::Append ? FILE_APPEND_DATA : GENERIC_WRITE;
  DWORD disposition = mode == OpenMode::Append ? OPEN_ALWAYS : CREATE_ALWAYS;
  win::SecurityDescriptor sd;
  SECURITY_ATTRIBUTES sa{};
  if (ownerOnly) {
    auto d = win::privateDescriptor();
    if (!d.ok()) {
      return d.error().wrap("open " + path);
    }
    sd = std::move(*d);
    sa = sd.attributes();
    access |= WRITE_DAC | READ_CONTROL;
  }
  win::Handle h(::CreateFileW(win::widePath(path).c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, ownerOnly ? &sa : nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    return win::systemError(::GetLastError()).wrap("open " + path);
  }
  // A file that existed keeps its own descriptor when opened: set it.
  if (ownerOnly && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    if (Error e = win::applyPrivateDacl(h.get())) {
      return e.wrap("open " + path);
    }
  }
  return std::shared_ptr<Writer>(std::make_shared<HandleWriter>(std::move(h)));
}

namespace {
std::mutex tzMu;
}

LocalTime localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(secs) > t) {
    --secs;
  }
  std::tm tm{};
  __time64_t s64 = secs;
  {
    // The runtime takes the zone from TZ when set, from the system's zone
    // (GetTimeZoneInformation) otherwise; _tzset picks up a changed TZ.
    std::lock_guard lock(tzMu);
    ::_tzset();
    if (::_localtime64_s(&tm, &s64) != 0) {
      ::_gmtime64_s(&tm, &s64);
    }
  }
  std::tm copy = tm;
  __time64_t asUTC = ::_mkgmtime64(&copy);
  return LocalTime{
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(asUTC - s64)};
}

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
