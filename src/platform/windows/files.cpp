#include "platform/files.h"

#include <atomic>
#include <vector>

#include "platform/windows/win.h"

namespace kryvane::platform {

namespace {

// "op path: <system text>", lower-cased, carrying a sentinel for the
// common classes.
Error osError(std::string_view op, const std::string& path, DWORD code) {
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

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Result<std::string> readFile(const std::string& path) {
  win::Handle h(::CreateFileW(win::widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return osError("open", path, ::GetLastError());
  std::string out;
  std::vector<char> buf(size_t{64} * 1024);
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) == 0) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) break;
      return osError("read", path, code);
    }
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

Result<uint32_t> fileMode(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA fad{};
  if (::GetFileAttributesExW(win::widePath(path).c_str(), GetFileExInfoStandard, &fad) == 0) {
    return osError("stat", path, ::GetLastError());
  }
  // Windows has no permission bits; the read-only attribute maps to the
  // write bits, as Go's os.Stat reports it.
  uint32_t mode = (fad.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  if ((fad.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) mode |= 0111;
  return mode;
}

Error writeFileAtomic(const std::string& path, std::string_view data, uint32_t modeIfNew) {
  const std::wstring target = win::widePath(path);
  DWORD oldAttrs = ::GetFileAttributesW(target.c_str());
  bool existed = oldAttrs != INVALID_FILE_ATTRIBUTES;
  if (!existed) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) return osError("stat", path, code);
  }
  bool readOnly = existed ? (oldAttrs & FILE_ATTRIBUTE_READONLY) != 0 : (modeIfNew & 0200) == 0;

  // A new, uniquely named file beside the target.
  static std::atomic<unsigned> counter{0};
  win::Handle h;
  std::wstring tmp;
  DWORD code = 0;
  for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    unsigned n = counter.fetch_add(1) ^ (::GetCurrentProcessId() << 12) ^ ::GetTickCount();
    tmp = win::widePath(dirOf(path) + "/." + baseOf(path) + ".tmp-" + std::to_string(n));
    h = win::Handle(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    code = ::GetLastError();
    if (!h.valid() && code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
  }
  if (!h.valid()) return osError("open", path, code);

  auto fail = [&](std::string_view op, DWORD c) {
    h.reset();
    ::DeleteFileW(tmp.c_str());
    return osError(op, path, c);
  };
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (::WriteFile(h.get(), data.data(), chunk, &n, nullptr) == 0) return fail("write", ::GetLastError());
    data.remove_prefix(n);
  }
  if (::FlushFileBuffers(h.get()) == 0) return fail("sync", ::GetLastError());
  if (!h.reset()) return fail("close", ::GetLastError());
  // A read-only target cannot be replaced: the attribute moves to the new file.
  if (existed && readOnly) ::SetFileAttributesW(target.c_str(), oldAttrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    DWORD c = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    if (existed && readOnly) ::SetFileAttributesW(target.c_str(), oldAttrs);
    return osError("rename", path, c);
  }
  if (readOnly) {
    DWORD attrs = ::GetFileAttributesW(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(target.c_str(), attrs | FILE_ATTRIBUTE_READONLY);
  }
  return {};
}

}  // namespace kryvane::platform
