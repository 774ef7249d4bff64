/*
 * Answers questions about this process, its files and an installed service without leaving changes
 * behind. The path probes ask the system for the very access they test by opening a handle, and
 * turn a failure into an error through one shared helper, so callers can match it against the
 * sentinels of files.h. The account checks read the process token, and the service query walks
 * from the service manager to one service and its configuration, marking each failure with the
 * step it happened in. Handles are closed by their owners on return, except directory searches,
 * which are closed by hand.
 */
#include "platform/checkprobes.h"

#include <algorithm>
#include <vector>

#include "platform/exec.h"
#include "platform/files.h"
#include "platform/tempfile.h"
#include "platform/windows/win.h"

namespace kryvane::platform {

namespace {

// "op path: <system text>", lower-cased, carrying the sentinels of files.h.
Error probeError(std::string_view op, const std::string& path, DWORD code) {
  // The system's sentence starts with a capital; only an ASCII one is lowered, so that it reads on
  // after the prefix: "Access is denied." becomes "open C:\x: access is denied."
  std::string text = win::errorText(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  std::string prefix = std::string(op) + " " + path;
  // A missing file and a missing parent directory have different codes but mean the same to
  // callers, so both carry errNotExist.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::withPayload<DWORD>(code, text, errNotExist()).wrap(prefix);
  }
  if (code == ERROR_ACCESS_DENIED) return Error::withPayload<DWORD>(code, text, errPermission()).wrap(prefix);
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    return Error::withPayload<DWORD>(code, text, errExist()).wrap(prefix);
  }
  // Any other code still travels as the DWORD payload, without a sentinel.
  return Error::withPayload<DWORD>(code, text).wrap(prefix);
}

// Owns a service manager or service handle. These are closed with CloseServiceHandle, not
// CloseHandle, and a failed open gives null, which the destructor skips. Copying is off because
// two owners would close the handle twice.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ~ServiceHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  [[nodiscard]] SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// Takes `code` as an argument so that callers read GetLastError right after the failing call,
// before anything else can replace it.
Error queryError(ServiceQueryStep step, DWORD code, bool notInstalled = false) {
  return Error::withPayload(ServiceQueryError{step, notInstalled}, win::errorText(code));
}

// The process token's user is the well-known LocalSystem identity.
bool tokenIsLocalSystem(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The first call has no buffer and is expected to fail; it only reports the size needed. A size
  // still at 0 means the token could not be queried.
  if (size == 0) return false;
  std::vector<unsigned char> buf(size);
  if (::GetTokenInformation(token, TokenUser, buf.data(), size, &size) == 0) return false;
  // The SID that `user` points to lies inside `buf` as well, so `buf` must outlive the comparison.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  return ::IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != 0;
}

// A token that can't be queried counts as not elevated.
bool tokenIsElevated(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = sizeof elevation;
  if (::GetTokenInformation(token, TokenElevation, &elevation, size, &size) == 0) return false;
  return elevation.TokenIsElevated != 0;
}

// Gives an invalid Handle on failure, so callers test valid() before using it. TOKEN_QUERY is
// enough for both token checks.
win::Handle processToken() {
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return win::Handle();
  return win::Handle(token);
}

std::string systemDirectory() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
  // On success `n` is the length without the terminator; a buffer too small gives the size needed
  // instead. Above MAX_PATH `buf` therefore holds no usable text, and the usual directory stands
  // in.
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\System32";
  return win::narrow(std::wstring_view(buf, n));
}

}  // namespace

bool runsAsServiceAccount() {
  win::Handle token = processToken();
  return token.valid() && tokenIsLocalSystem(token.get());
}

// Either identity is enough: LocalSystem itself or an elevated administrator token.
bool hasServiceRights() {
  win::Handle token = processToken();
  return token.valid() && (tokenIsLocalSystem(token.get()) || tokenIsElevated(token.get()));
}

// Follows a symbolic link to its target, since the open does not ask for the reparse point itself.
Result<PathInfo> pathInfo(const std::string& path) {
  // FILE_FLAG_BACKUP_SEMANTICS opens directories too; no access right is
  // asked for, so this works wherever the path can be reached.
  win::Handle h(::CreateFileW(win::widePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return probeError("stat", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION fi{};
  if (::GetFileInformationByHandle(h.get(), &fi) == 0) return probeError("stat", path, ::GetLastError());
  PathInfo info;
  // What is neither a directory nor on a disk, such as a device or a pipe, keeps PathInfo's
  // default kind.
  if ((fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = PathKind::Directory;
  } else if (::GetFileType(h.get()) == FILE_TYPE_DISK) {
    info.kind = PathKind::Regular;
  }
  info.volume = fi.dwVolumeSerialNumber;
  // The index comes in two 32-bit halves. The high one is widened before the shift, as shifting a
  // 32-bit value by 32 is undefined: high 1 and low 2 give 0x100000002. Together with the volume
  // it tells whether two paths are the same file.
  info.fileID = (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return info;
}

// A file is tested by opening it for reading, a directory by starting a listing, because a plain
// CreateFileW does not open directories.
Error probeRead(const std::string& path, bool isDir) {
  if (!isDir) {
    win::Handle h(::CreateFileW(win::widePath(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return probeError("open", path, ::GetLastError());
    return {};
  }
  std::wstring pattern = win::widePath(path) + L"\\*";
  WIN32_FIND_DATAW fd{};
  HANDLE find = ::FindFirstFileW(pattern.c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return {};  // no entry at all
    return probeError("open", path, code);
  }
  ::FindClose(find);
  return {};
}

// OPEN_EXISTING neither creates nor truncates, so the file's content stays as it was.
Error probeOpenWrite(const std::string& path) {
  win::Handle h(::CreateFileW(win::widePath(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return probeError("open", path, ::GetLastError());
  return {};
}

// Success means the file existed for a moment: `h` is its only handle, and closing it on return
// removes it. A name already taken comes back with errExist.
Error probeCreate(const std::string& path) {
  // CREATE_NEW fails when the name exists; the default security of a
  // LocalSystem or administrator process gives the owner alone full access
  // in the service's directories, and the system deletes the file as its
  // last handle closes.
  win::Handle h(::CreateFileW(win::widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!h.valid()) return probeError("open", path, ::GetLastError());
  return {};
}

// Asks for the execute right only; nothing is run.
Error probeExecute(const std::string& path) {
  win::Handle h(::CreateFileW(win::widePath(path).c_str(), FILE_EXECUTE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return probeError("open", path, ::GetLastError());
  return {};
}

// Gives the names in byte order. If the walk breaks off, the names read so far are kept beside the
// error, so callers must look at `err` too.
DirListing listDirectory(const std::string& path) {
  DirListing out;
  std::wstring pattern = win::widePath(path) + L"\\*";
  WIN32_FIND_DATAW fd{};
  HANDLE find = ::FindFirstFileW(pattern.c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) out.err = probeError("open", path, code);
    return out;
  }
  do {
    std::string name = win::narrow(fd.cFileName);
    if (name != "." && name != "..") out.names.push_back(std::move(name));
  } while (::FindNextFileW(find, &fd) != 0);
  // Read before FindClose, which could replace the code. A complete walk also ends with a failing
  // FindNextFileW, told apart by ERROR_NO_MORE_FILES.
  DWORD code = ::GetLastError();
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) out.err = probeError("readdirent", path, code);
  std::sort(out.names.begin(), out.names.end());
  return out;
}

Result<std::string> moduleDirectory(const void* address) {
  HMODULE module = nullptr;
  // Finds the module whose image contains `address`. The reference count is left alone, so there
  // is nothing to release afterwards.
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module) == 0) {
    return win::systemError(::GetLastError());
  }
  // Room for the longest path Windows supports, 32767 characters and a terminator.
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return win::systemError(::GetLastError());
  std::string p = win::narrow(std::wstring_view(buf.data(), n));
  auto slash = p.find_last_of("\\/");
  // "C:\app\x.dll" gives "C:\app"; a name without a separator gives ".".
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

Result<ServiceFacts> queryService(const Context&, const std::string& name) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return queryError(ServiceQueryStep::Connect, ::GetLastError());
  std::wstring wide = win::widen(name);
  // c_str() would end at an embedded NUL, and the part before it could name another service.
  if (wide.find(L'\0') != std::wstring::npos) {
    return Error::withPayload(ServiceQueryError{ServiceQueryStep::Name, false}, "invalid argument");
  }
  ServiceHandle service(::OpenServiceW(manager.get(), wide.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (service.get() == nullptr) {
    DWORD code = ::GetLastError();
    // Only this code means that the service isn't installed; a refused access, for one, leaves the
    // flag false.
    return queryError(ServiceQueryStep::Open, code, code == ERROR_SERVICE_DOES_NOT_EXIST);
  }
  SERVICE_STATUS status{};
  if (::QueryServiceStatus(service.get(), &status) == 0) return queryError(ServiceQueryStep::Status, ::GetLastError());
  DWORD needed = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  if (needed == 0 || needed > (1U << 20)) return queryError(ServiceQueryStep::Config, ::GetLastError());
  std::vector<unsigned char> buf(needed);
  // The strings that `cfg` points to are stored in the same buffer behind the structure, so they
  // are converted to std::string before `buf` goes.
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (::QueryServiceConfigW(service.get(), cfg, needed, &needed) == 0) {
    return queryError(ServiceQueryStep::Config, ::GetLastError());
  }
  ServiceFacts out;
  out.state = status.dwCurrentState;
  out.startType = cfg->dwStartType;
  out.commandLine = cfg->lpBinaryPathName != nullptr ? win::narrow(cfg->lpBinaryPathName) : std::string();
  out.account = cfg->lpServiceStartName != nullptr ? win::narrow(cfg->lpServiceStartName) : std::string();
  return out;
}

ServiceLayout serviceLayout(const void*) {
  ServiceLayout l;
  l.installerDir = "C:\\Program Files\\Ferrowyn Labs\\Kryvane VM Controller";
  l.executableName = "kryvane-vm-svc.exe";
  l.opensslCompiledDir = l.installerDir;
  l.opensslBesideProgram = true;
  l.libDir = systemDirectory();
  l.libNames = {"libcrypto-3-x64.dll", "libssl-3-x64.dll"};
  // This is the directory of the process running the check, which is the service's own only when
  // both run as the same account; tempNote tells the user so.
  l.tempDir = systemTempDir();
  l.tempNote =
      "the service uses LocalSystem's temporary directory; run -t as SYSTEM (for example with psexec -s) to check "
      "it";
  l.exeSuffix = ".exe";
  return l;
}

}  // namespace kryvane::platform
