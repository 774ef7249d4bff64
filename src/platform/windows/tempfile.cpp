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
  std::string path;
  win::Handle file;
};

TempFile::TempFile(std::unique_ptr<State> st) : st_(std::move(st)) {}
TempFile::~TempFile() = default;
TempFile::TempFile(TempFile&&) noexcept = default;
TempFile& TempFile::operator=(TempFile&&) noexcept = default;

const std::string& TempFile::path() const { return st_->path; }

Error TempFile::write(std::string_view bytes) {
  if (!st_->file.valid()) {
    return Error("write " + st_->path + ": file already closed");
  }
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > (1U << 30U) ? (1U << 30U) : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (::WriteFile(st_->file.get(), bytes.data(), chunk, &n, nullptr) == 0) {
      return win::fileError("write", st_->path, ::GetLastError());
    }
    bytes.remove_prefix(n);
  }
  return {};
}

Error TempFile::syncAndClose() {
  if (!st_->file.valid()) {
    return Error("close " + st_->path + ": file already closed");
  }
  Error err;
  if (::FlushFileBuffers(st_->file.get()) == 0) {
    err = win::fileError("sync", st_->path, ::GetLastError());
  }
  if (!st_->file.reset() && !err) {
    err = win::fileError("close", st_->path, ::GetLastError());
  }
  return err;
}

Result<TempFile> createTempFile(const std::string& dir, std::string_view pattern) {
  if (Error e = detail::checkTempPattern(pattern)) {
    return e.wrap("createtemp " + std::string(pattern));
  }
  for (int i = 0; i < detail::maxTempNameAttempts; ++i) {
    auto name = detail::randomTempName(pattern);
    if (!name) {
      return name.error().wrap("createtemp " + std::string(pattern));
    }
    std::string path = detail::joinTempDir(dir, *name);
    // CREATE_NEW: never opens a file someone placed there; no sharing for
    // writers while it is open.
    win::Handle h(::CreateFileW(win::widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
    if (h.valid()) {
      auto st = std::make_unique<TempFile::State>();
      st->path = std::move(path);
      st->file = std::move(h);
      return TempFile(std::move(st));
    }
    DWORD code = ::GetLastError();
    if (!isClash(code)) {
      return win::fileError("open", path, code);
    }
  }
  return Error("createtemp " + detail::joinTempDir(dir, std::string(pattern)) + ": too many name clashes");
}

Result<std::string> win::createUniqueDir(const std::string& dir, std::string_view pattern, SECURITY_ATTRIBUTES* sa) {
  if (Error e = detail::checkTempPattern(pattern)) {
    return e.wrap("mkdirtemp " + std::string(pattern));
  }
  for (int i = 0; i < detail::maxTempNameAttempts; ++i) {
    auto name = detail::randomTempName(pattern);
    if (!name) {
      return name.error().wrap("mkdirtemp " + std::string(pattern));
    }
    std::string path = detail::joinTempDir(dir, *name);
    if (::CreateDirectoryW(win::widePath(path).c_str(), sa) != 0) {
      return path;
    }
    DWORD code = ::GetLastError();
    if (!isClash(code)) {
      return win::fileError("mkdir", path, code);
    }
  }
  return Error("mkdirtemp " + detail::joinTempDir(dir, std::string(pattern)) + ": too many name clashes");
}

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
