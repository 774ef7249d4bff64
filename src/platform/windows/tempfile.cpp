#include "platform/tempfile.h"

#include "platform/tempname.h"
#include "platform/windows/security.h"
#include "platform/windows/win.h"

namespace kryvane::platform {

namespace {

bool isClash(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

}  // namespace

// GetTempPath: TMP, TEMP or USERPROFILE, else the Windows folder; the
// trailing backslash is dropped.
std::string systemTempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) {
    return "C:\\Windows\\Temp";
  }
  std::wstring_view p(buf, n);
  if (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) {
    p.remove_suffix(1);
  }
  return win::narrow(p);
}

struct TempFile::State {
  win::Handle file;
};

TempFile::TempFile(std::string path, std::unique_ptr<State> st) : path_(std::move(path)), st_(std::move(st)) {}
TempFile::~TempFile() = default;
TempFile::TempFile(TempFile&&) noexcept = default;
TempFile& TempFile::operator=(TempFile&&) noexcept = default;

Error TempFile::write(std::string_view bytes) {
  if (!st_->file.valid()) {
    return Error("write " + path_ + ": file already closed");
  }
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > (1U << 30U) ? (1U << 30U) : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (::WriteFile(st_->file.get(), bytes.data(), chunk, &n, nullptr) == 0) {
      return win::fileError("write", path_, ::GetLastError());
    }
    bytes.remove_prefix(n);
  }
  return {};
}

Error TempFile::syncAndClose() {
  if (!st_->file.valid()) {
    return Error("close " + path_ + ": file already closed");
  }
  Error err;
  if (::FlushFileBuffers(st_->file.get()) == 0) {
    err = win::fileError("sync", path_, ::GetLastError());
  }
  if (!st_->file.reset() && !err) {
    err = win::fileError("close", path_, ::GetLastError());
  }
  return err;
}

Result<TempFile> createTempFile(const std::string& dir, std::string_view pattern) {
  auto st = std::make_unique<TempFile::State>();
  auto path = detail::createUnique(dir, pattern, "createtemp", [&](const std::string& p, Error& err) {
    // CREATE_NEW: never opens a file someone placed there; no sharing for
    // writers while it is open.
    st->file = win::Handle(::CreateFileW(win::widePath(p).c_str(), GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (st->file.valid()) return detail::Attempt::Created;
    DWORD code = ::GetLastError();
    if (isClash(code)) return detail::Attempt::Clash;
    err = win::fileError("open", p, code);
    return detail::Attempt::Failed;
  });
  if (!path.ok()) {
    return path.error();
  }
  return TempFile(std::move(*path), std::move(st));
}

Result<std::string> win::createUniqueDir(const std::string& dir, std::string_view pattern, SECURITY_ATTRIBUTES* sa) {
  return detail::createUnique(dir, pattern, "mkdirtemp", [sa](const std::string& p, Error& err) {
    if (::CreateDirectoryW(win::widePath(p).c_str(), sa) != 0) return detail::Attempt::Created;
    DWORD code = ::GetLastError();
    if (isClash(code)) return detail::Attempt::Clash;
    err = win::fileError("mkdir", p, code);
    return detail::Attempt::Failed;
  });
}

// No access list of its own: the folder takes what its parent passes on,
// as a folder made in a place of the caller's own should. Where others may
// create too (the system's temporary folder), createPrivateDir makes its
// folders with createUniqueDir and a protected list instead.
Result<std::string> createTempDir(const std::string& dir, std::string_view pattern) {
  return win::createUniqueDir(dir, pattern, nullptr);
}

Error removeFile(const std::string& path) {
  if (::DeleteFileW(win::widePath(path).c_str()) == 0) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return win::fileError("remove", path, code);
    }
  }
  return {};
}

}  // namespace kryvane::platform
