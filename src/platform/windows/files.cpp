#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/paths.h"
#include "platform/tempname.h"
#include "platform/windows/handlewriter.h"
#include "platform/windows/security.h"
#include "platform/windows/win.h"

#include <aclapi.h>

namespace kryvane::platform {

std::string_view detail::pathSeparators() { return "/\\"; }

char detail::preferredSeparator() { return '\\'; }

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Why a file could not be opened for reading. A directory refuses to open
// as a file with "access denied", which would send the reader after rights
// it may well have: it reads as on Linux instead.
Error readOpenError(const std::string& path, DWORD code) {
  if (code == ERROR_ACCESS_DENIED) {
    DWORD attrs = ::GetFileAttributesW(win::widePath(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Error("is a directory").wrap("read " + path);
    }
  }
  return win::fileError("open", path, code);
}

// Opens `path` for reading and refuses anything but a file on a disk (a
// pipe, a console or another device). Opening a pipe's name connects at
// once or fails; it never waits.
Result<win::Handle> openRegular(const std::string& path) {
  win::Handle h(::CreateFileW(win::widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return readOpenError(path, ::GetLastError());
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return errNotRegular().wrap("open " + path);
  return h;
}

}  // namespace

Error win::fileError(std::string_view op, const std::string& path, DWORD code) {
  std::string text = win::errorText(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  std::string prefix = std::string(op) + " " + path;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::withPayload<DWORD>(code, text, errNotExist()).wrap(prefix);
  }
  if (code == ERROR_ACCESS_DENIED) {
    return Error::withPayload<DWORD>(code, text, errPermission()).wrap(prefix);
  }
  return Error::withPayload<DWORD>(code, text).wrap(prefix);
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::MoveFileExW(win::widePath(from).c_str(), win::widePath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return win::fileError("rename", from, ::GetLastError());
  }
  return {};
}

Error linkFile(const std::string& from, const std::string& to) {
  if (::CreateHardLinkW(win::widePath(to).c_str(), win::widePath(from).c_str(), nullptr) == 0) {
    return win::fileError("link", to, ::GetLastError());
  }
  return {};
}

Error readFileInSteps(const std::string& path, size_t step, const std::function<Error(std::string_view)>& each) {
  Result<win::Handle> opened = openRegular(path);
  if (!opened.ok()) return opened.error();
  win::Handle h = std::move(*opened);
  // ReadFile takes a DWORD count.
  std::vector<char> buf(std::clamp<size_t>(step, 1, size_t{1} << 30));
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) == 0) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) return {};
      return win::fileError("read", path, code);
    }
    if (n == 0) return {};
    if (Error e = each({buf.data(), n})) return e;
  }
}

Result<uint32_t> fileMode(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA fad{};
  if (::GetFileAttributesExW(win::widePath(path).c_str(), GetFileExInfoStandard, &fad) == 0) {
    return win::fileError("stat", path, ::GetLastError());
  }
  // Windows has no permission bits: 0444 for a read-only file, 0666
  // otherwise, plus 0111 for a folder.
  uint32_t mode = (fad.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  if ((fad.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) mode |= 0111;
  return mode;
}

namespace {

// Gives the new file `to` the access list of the file it replaces (and its
// owner where this process may set it), so that an administrator's
// lock-down of the file survives a rewrite: a new file would take its
// folder's inherited ACL instead.
DWORD copySecurity(const std::wstring& from, HANDLE to) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc =
      ::GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return rc;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  (void)::GetSecurityDescriptorControl(sd, &control, &revision);
  const SECURITY_INFORMATION protection =
      (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  rc = ::SetSecurityInfo(to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr, nullptr, dacl, nullptr);
  // Another owner needs a privilege the process may not hold: the access
  // list is what keeps others out, the owner is kept where it can be.
  if (rc == ERROR_SUCCESS)
    (void)::SetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
  ::LocalFree(sd);
  return rc;
}

}  // namespace

Error writeFileAtomic(const std::string& path, std::string_view data, uint32_t modeIfNew) {
  const std::wstring target = win::widePath(path);
  DWORD oldAttrs = ::GetFileAttributesW(target.c_str());
  bool existed = oldAttrs != INVALID_FILE_ATTRIBUTES;
  if (!existed) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) return win::fileError("stat", path, code);
  }
  bool readOnly = existed ? (oldAttrs & FILE_ATTRIBUTE_READONLY) != 0 : (modeIfNew & 0200) == 0;

  // A new file beside the target under a random name, never one that is
  // already there.
  win::Handle h;
  auto made = detail::createUnique(
      detail::dirOf(path), "." + detail::baseOf(path) + ".tmp-*", "open",
      [&h, &path](const std::string& p, Error& err) {
        h = win::Handle(::CreateFileW(win::widePath(p).c_str(), GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | READ_CONTROL,
                                      0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (h.valid()) return detail::Attempt::Created;
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
          return detail::Attempt::Clash;
        }
        err = win::fileError("open", path, code);  // the target names it best
        return detail::Attempt::Failed;
      });
  if (!made.ok()) return made.error();
  const std::wstring tmp = win::widePath(*made);

  auto fail = [&](std::string_view op, DWORD c) {
    h.reset();
    ::DeleteFileW(tmp.c_str());
    return win::fileError(op, path, c);
  };
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (::WriteFile(h.get(), data.data(), chunk, &n, nullptr) == 0) return fail("write", ::GetLastError());
    data.remove_prefix(n);
  }
  if (existed) {
    if (DWORD c = copySecurity(target, h.get()); c != ERROR_SUCCESS) return fail("set access list of", c);
  }
  if (::FlushFileBuffers(h.get()) == 0) return fail("sync", ::GetLastError());
  if (!h.reset()) return fail("close", ::GetLastError());
  // A read-only target cannot be replaced: the attribute moves to the new file.
  if (existed && readOnly) ::SetFileAttributesW(target.c_str(), oldAttrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    DWORD c = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    if (existed && readOnly) ::SetFileAttributesW(target.c_str(), oldAttrs);
    return win::fileError("rename", path, c);
  }
  if (readOnly) {
    DWORD attrs = ::GetFileAttributesW(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(target.c_str(), attrs | FILE_ATTRIBUTE_READONLY);
  }
  return {};
}

namespace {

// FILETIME counts 100 ns steps since 1601-01-01; the Unix epoch is
// 11644473600 s later.
std::chrono::system_clock::time_point timeOf(FILETIME ft) {
  const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32U) | ft.dwLowDateTime;
  constexpr int64_t epochDiff = 116444736000000000LL;
  const auto since = std::chrono::duration<int64_t, std::ratio<1, 10000000>>(static_cast<int64_t>(ticks) - epochDiff);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// Windows has no execute bits: a program is what its name says it is.
bool executableName(const std::string& path) {
  std::string base = detail::baseOf(path);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = base.substr(dot);
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".exe" || ext == ".com" || ext == ".bat" || ext == ".cmd";
}

FileInfo infoOf(const std::string& path, DWORD attrs, DWORD sizeHigh, DWORD sizeLow, FILETIME modified) {
  FileInfo fi;
  fi.size = static_cast<int64_t>((uint64_t{sizeHigh} << 32U) | sizeLow);
  fi.modTime = timeOf(modified);
  fi.regular = (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  fi.anyExecuteBit = fi.regular && executableName(path);
  return fi;
}

}  // namespace

Result<FileInfo> statFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA fad{};
  if (::GetFileAttributesExW(win::widePath(path).c_str(), GetFileExInfoStandard, &fad) == 0) {
    return win::fileError("stat", path, ::GetLastError());
  }
  return infoOf(path, fad.dwFileAttributes, fad.nFileSizeHigh, fad.nFileSizeLow, fad.ftLastWriteTime);
}

Result<std::string> readFileTail(const std::string& path, int64_t maxBytes, FileInfo* info) {
  Result<win::Handle> opened = openRegular(path);
  if (!opened.ok()) return opened.error();
  win::Handle h = std::move(*opened);
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (::GetFileInformationByHandle(h.get(), &bhi) == 0) {
    return win::fileError("stat", path, ::GetLastError());
  }
  FileInfo fi = infoOf(path, bhi.dwFileAttributes, bhi.nFileSizeHigh, bhi.nFileSizeLow, bhi.ftLastWriteTime);
  if (info != nullptr) *info = fi;
  maxBytes = std::max<int64_t>(maxBytes, 0);
  const int64_t start = fi.size > maxBytes ? fi.size - maxBytes : 0;
  LARGE_INTEGER at{};
  at.QuadPart = start;
  if (::SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN) == 0) {
    return win::fileError("read", path, ::GetLastError());
  }
  std::string out(static_cast<size_t>(std::min<int64_t>(fi.size - start, maxBytes)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(out.size() - got, size_t{1} << 30U));
    DWORD n = 0;
    if (::ReadFile(h.get(), out.data() + got, chunk, &n, nullptr) == 0) {
      return win::fileError("read", path, ::GetLastError());
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += n;
  }
  out.resize(got);
  return out;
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
  return win::fileWriter(std::move(h));
}

}  // namespace kryvane::platform
