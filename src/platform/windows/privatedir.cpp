#include "platform/privatedir.h"

// win.h brings windows.h, which the security headers need first.
#include "platform/windows/win.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/tempfile.h"
#include "platform/windows/security.h"

namespace kryvane::platform {

namespace {

// The token's user SID as a string ("S-1-5-18" for LocalSystem).
Result<std::wstring> tokenUserSid() {
  auto buf = win::processTokenInformation(TokenUser);
  if (!buf.ok()) {
    return buf.error();
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf->data());
  wchar_t* text = nullptr;
  if (::ConvertSidToStringSidW(user->User.Sid, &text) == 0) {
    return win::systemError(::GetLastError()).wrap("ConvertSidToStringSid");
  }
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

constexpr wchar_t systemSid[] = L"S-1-5-18";

// "D:P": protected, nothing inherited from above. OICI: inherited by the
// files and folders made inside. FA: full control.
std::wstring privateSDDL(const std::wstring& user) {
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (user != systemSid) sddl += L"(A;OICI;FA;;;" + user + L")";
  return sddl;
}

std::string windowsDir() {
  wchar_t buf[MAX_PATH + 1] = {};
  UINT n = ::GetWindowsDirectoryW(buf, MAX_PATH + 1);
  return n > 0 && n <= MAX_PATH ? win::narrow(std::wstring_view(buf, n)) : std::string("C:\\Windows");
}

// GetTempPath2W where the system has it (a SYSTEM-only folder for SYSTEM).
std::string tempPath2() {
  using Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
  HMODULE k32 = ::GetModuleHandleW(L"kernel32.dll");
  auto fn =
      k32 == nullptr ? nullptr : reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(k32, "GetTempPath2W")));
  if (fn == nullptr) return "";
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = fn(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return "";
  std::wstring_view p(buf, n);
  if (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.remove_suffix(1);
  return win::narrow(p);
}

bool samePath(const std::string& a, const std::string& b) {
  return ::CompareStringOrdinal(win::widen(a).c_str(), -1, win::widen(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

Error openError(const std::string& shown, DWORD code) { return win::fileError("remove", shown, code); }

// Deletes the object open as `h` once the handle closes.
Error markForDeletion(HANDLE h, const std::string& shown) {
  FILE_DISPOSITION_INFO d{};
  d.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d) == 0) {
    return openError(shown, ::GetLastError());
  }
  return {};
}

constexpr int maxDepth = 256;

Error removeAt(const std::wstring& path, const std::string& shown, int depth);

// The names in the directory open as `h`, read through that handle: the
// folder emptied is the one that was opened, whatever its path names now.
Error listDir(HANDLE h, const std::string& shown, std::vector<std::wstring>& names) {
  std::vector<LONGLONG> buf(8192);  // 64 KiB, aligned for the records
  auto size = static_cast<DWORD>(buf.size() * sizeof(LONGLONG));
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (::GetFileInformationByHandleEx(h, cls, buf.data(), size) == 0) {
      DWORD code = ::GetLastError();
      return code == ERROR_NO_MORE_FILES ? Error() : openError(shown, code);
    }
    cls = FileIdBothDirectoryInfo;
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
      std::wstring_view n(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (n != L"." && n != L"..") names.emplace_back(n);
      if (e->NextEntryOffset == 0) break;
      p += e->NextEntryOffset;
    }
  }
}

Error removeChildren(HANDLE h, const std::wstring& path, const std::string& shown, int depth) {
  std::vector<std::wstring> names;
  if (Error e = listDir(h, shown, names)) return e;
  for (const std::wstring& n : names) {
    if (Error e = removeAt(path + L"\\" + n, shown + "\\" + win::narrow(n), depth + 1)) return e;
  }
  return {};
}

// Opens the entry itself, never what a link points at, and keeps others
// from deleting or renaming it (no delete sharing) while it is emptied.
Error removeAt(const std::wstring& path, const std::string& shown, int depth) {
  win::Handle h(::CreateFileW(path.c_str(), DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    DWORD code = ::GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Error() : openError(shown, code);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) == 0) {
    return openError(shown, ::GetLastError());
  }
  const DWORD attrs = info.dwFileAttributes;
  const bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link) {
    if (depth >= maxDepth) return Error("remove " + shown + ": directory tree too deep");
    if (Error e = removeChildren(h.get(), path, shown, depth)) return e;
  }
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO basic{};
    // Zero would mean "leave as it is"; NORMAL stands alone.
    const DWORD rest = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    basic.FileAttributes = rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL;
    (void)::SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic);
  }
  return markForDeletion(h.get(), shown);
}

}  // namespace

bool win::runningAsSystem() {
  auto sid = tokenUserSid();
  return sid.ok() && *sid == systemSid;
}

Result<win::SecurityDescriptor> win::privateDescriptor() {
  auto user = tokenUserSid();
  if (!user.ok()) {
    return user.error().wrap("private access list");
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(privateSDDL(*user).c_str(), SDDL_REVISION_1, &sd,
                                                             nullptr) == 0) {
    return win::systemError(::GetLastError()).wrap("private access list");
  }
  return win::SecurityDescriptor(sd);
}

Error win::applyPrivateDacl(HANDLE h) {
  auto sd = privateDescriptor();
  if (!sd.ok()) return sd.error();
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (::GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted) == 0) {
    return win::systemError(::GetLastError()).wrap("private access list");
  }
  DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) {
    return win::systemError(rc).wrap("set access list");
  }
  return {};
}

// SYSTEM: the SYSTEM-only folder where the system has one, else the
// Windows folder's Temp. Anyone: the Windows folder itself is never the
// place (a service's environment may hold no TEMP, and GetTempPath then
// answers with it).
std::string privateTempRoot() {
  if (win::runningAsSystem()) {
    std::string p = tempPath2();
    return p.empty() ? windowsDir() + "\\Temp" : p;
  }
  std::string t = systemTempDir();
  return samePath(t, windowsDir()) ? windowsDir() + "\\Temp" : t;
}

Result<std::string> createPrivateDir(const std::string& parent, std::string_view pattern) {
  auto sd = win::privateDescriptor();
  if (!sd.ok()) {
    return sd.error();
  }
  SECURITY_ATTRIBUTES sa = sd->attributes();
  return win::createUniqueDir(parent.empty() ? privateTempRoot() : parent, pattern, &sa);
}

Error createPrivateSubdir(const std::string& path) {
  // No descriptor: the private folder's inheritable ACEs apply.
  if (::CreateDirectoryW(win::widePath(path).c_str(), nullptr) == 0) {
    return win::fileError("mkdir", path, ::GetLastError());
  }
  return {};
}

Error removeTree(const std::string& path) { return removeAt(win::widePath(path), path, 0); }

Result<std::string> privateDirSDDL() {
  auto sd = win::privateDescriptor();
  if (!sd.ok()) {
    return sd.error();
  }
  wchar_t* text = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd->get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr) == 0) {
    return win::systemError(::GetLastError()).wrap("ConvertSecurityDescriptorToStringSecurityDescriptor");
  }
  std::string out = win::narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace kryvane::platform
