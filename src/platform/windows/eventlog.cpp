// The Application event log and the registry entry of an event source.
#include "platform/eventlog.h"

#include "platform/windows/win.h"

namespace kryvane::platform {

namespace {

constexpr const wchar_t* applicationKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// The same path for error texts; it must change together with applicationKey.
constexpr const char* applicationKeyText = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// The message file that shows an event's text as it was given.
constexpr const wchar_t* eventCreate = L"%SystemRoot%\\System32\\EventCreate.exe";
// A bit mask, 1 | 2 | 4 = 7: the three types that WindowsEventLog reports.
constexpr DWORD typesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// Owns a registry key handle. out() hands the API the place to store it and is meant for an empty
// Key: a second open through it would overwrite the first handle without closing it.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  [[nodiscard]] HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Registry functions return their error code instead of setting GetLastError, so it is passed on
// from `rc`.
Error regError(LSTATUS rc) { return win::systemError(static_cast<DWORD>(rc)); }

LSTATUS setDword(HKEY k, const wchar_t* name, DWORD v) {
  return ::RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Owns the handle of a registered source and gives it back on destruction. The three levels differ
// only in the event type they pass to report().
class WindowsEventLog : public EventLog {
 public:
  explicit WindowsEventLog(HANDLE h) : h_(h) {}
  ~WindowsEventLog() override { ::DeregisterEventSource(h_); }
  WindowsEventLog(const WindowsEventLog&) = delete;
  WindowsEventLog& operator=(const WindowsEventLog&) = delete;

  Error info(uint32_t id, std::string_view msg) override { return report(EVENTLOG_INFORMATION_TYPE, id, msg); }
  Error warning(uint32_t id, std::string_view msg) override { return report(EVENTLOG_WARNING_TYPE, id, msg); }
  Error error(uint32_t id, std::string_view msg) override { return report(EVENTLOG_ERROR_TYPE, id, msg); }

 private:
  Error report(WORD type, uint32_t id, std::string_view msg) {
    std::wstring text = win::widen(msg);
    // One insertion string holds the whole message. The array points into `text`, which lives
    // until ReportEventW returns; a NUL inside the message would end it early.
    const wchar_t* strings[] = {text.c_str()};
    if (::ReportEventW(h_, type, 0, id, nullptr, 1, 0, strings, nullptr) == 0) {
      return win::systemError(::GetLastError()).wrap("ReportEvent");
    }
    return {};
  }
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<EventLog>> openEventLog(const std::string& source) {
  HANDLE h = ::RegisterEventSourceW(nullptr, win::widen(source).c_str());
  if (h == nullptr) {
    return win::systemError(::GetLastError()).wrap("RegisterEventSource");
  }
  return std::unique_ptr<EventLog>(std::make_unique<WindowsEventLog>(h));
}

// Creates the source's key and then its values. An existing key is an error and is left untouched.
Error installEventSource(const std::string& source) {
  Key app;
  if (LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, applicationKey, 0, KEY_CREATE_SUB_KEY, app.out());
      rc != ERROR_SUCCESS) {
    return regError(rc);
  }
  const std::wstring name = win::widen(source);
  Key sub;
  DWORD disposition = 0;
  // This call also opens a key that already exists, and `disposition` is the only sign of it. It
  // must be checked before the first value is written.
  if (LSTATUS rc = ::RegCreateKeyExW(app.get(), name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                     nullptr, sub.out(), &disposition);
      rc != ERROR_SUCCESS) {
    return regError(rc);
  }
  if (disposition == REG_OPENED_EXISTING_KEY) {
    return Error(std::string(applicationKeyText) + "\\" + source + " registry key already exists");
  }
  const std::wstring file(eventCreate);
  LSTATUS rc = setDword(sub.get(), L"CustomSource", 1);
  if (rc == ERROR_SUCCESS) {
    // REG_EXPAND_SZ lets the reader of the value expand %SystemRoot%. The size is in bytes and
    // includes the terminator: 37 characters give (37 + 1) * 2 = 76.
    rc = ::RegSetValueExW(sub.get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                          static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  }
  // Each write runs only if the one before succeeded, so `rc` holds the first failure.
  if (rc == ERROR_SUCCESS) {
    rc = setDword(sub.get(), L"TypesSupported", typesSupported);
  }
  if (rc != ERROR_SUCCESS) {
    // A half-written key would make every later install fail as "already
    // exists": it goes again.
    (void)::RegDeleteKeyW(app.get(), name.c_str());
    // Reports the failed write; the result of the deletion is dropped.
    return regError(rc);
  }
  return {};
}

// Removing a source that has no key is an error, not a silent success.
Error removeEventSource(const std::string& source) {
  Key app;
  if (LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, applicationKey, 0, KEY_SET_VALUE | DELETE, app.out());
      rc != ERROR_SUCCESS) {
    return regError(rc);
  }
  if (LSTATUS rc = ::RegDeleteKeyW(app.get(), win::widen(source).c_str()); rc != ERROR_SUCCESS) {
    return regError(rc);
  }
  return {};
}

}  // namespace kryvane::platform
