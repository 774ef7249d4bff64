/*
 * Looks at the host: what a path is, which accesses this process gets there, and how the service
 * is installed. The read, write and create probes perform the real open, so the kernel's own
 * verdict counts. queryService runs systemctl show once through runProgram and picks values out of
 * its text with property; the step in an error tells how far it got. serviceLayout takes the
 * library directory from moduleDirectory, with a fixed one as fallback.
 */
#include "platform/checkprobes.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "platform/exec.h"
#include "platform/files.h"
#include "platform/posix/errno_text.h"
#include "platform/posix/fd.h"
#include "platform/servicecontrol.h"
#include "platform/tempfile.h"

namespace kryvane::platform {

namespace {

// What systemctl show prints: one "Name=value" line per property.
std::string property(const std::string& out, std::string_view name) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + pos, end - pos);
    // The "=" right after the name keeps a longer property with the same beginning from matching:
    // "User" finds "User=svc" but not "UserX=svc". A missing property and an empty value both give
    // an empty string.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == '=') {
      return std::string(line.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return {};
}

// A state not named here, the empty string included, counts as 1.
uint32_t unitState(const std::string& active) {
  if (active == "active" || active == "reloading") return 4;
  if (active == "activating") return 2;
  if (active == "deactivating") return 3;
  return 1;  // inactive, failed
}

// Other values, such as "indirect" or an empty string, give 3.
uint32_t unitStartType(const std::string& fileState) {
  if (fileState == "enabled" || fileState == "enabled-runtime" || fileState == "static") return 2;
  if (fileState == "disabled" || fileState == "masked") return 4;
  return 3;
}

// The command line from ExecStart's "{ path=... ; argv[]=... ; ... }".
std::string execStartLine(const std::string& execStart) {
  size_t start = execStart.find("argv[]=");
  if (start == std::string::npos) return {};
  // Skips the 7 characters of "argv[]=". From "{ path=/bin/a ; argv[]=/bin/a -x ; ... }" the cut
  // up to the next " ;" leaves "/bin/a -x".
  start += 7;
  size_t end = execStart.find(" ;", start);
  return execStart.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

Error queryError(ServiceQueryStep step, std::string text, bool notInstalled = false) {
  return Error::withPayload(ServiceQueryError{step, notInstalled}, std::move(text));
}

}  // namespace

bool runsAsServiceAccount() { return ::geteuid() == 0; }
bool hasServiceRights() { return ::geteuid() == 0; }

Result<PathInfo> pathInfo(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the answer describes the target; a dangling link fails with
  // ENOENT.
  if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
  PathInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = PathKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = PathKind::Directory;
  } else if (S_ISSOCK(st.st_mode)) {
    info.kind = PathKind::Socket;
  }
  // Device and inode number together identify a file, so two paths to one file can be recognised.
  info.volume = static_cast<uint64_t>(st.st_dev);
  info.fileID = static_cast<uint64_t>(st.st_ino);
  return info;
}

Error probeRead(const std::string& path, bool isDir) {
  if (!isDir) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return osError("open", path, errno);
    return {};
  }
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return osError("open", path, errno);
  // readdir returns null both at the end and on failure, and sets errno only on failure, so it
  // must be 0 before the call.
  errno = 0;
  const bool failed = ::readdir(d) == nullptr && errno != 0;  // NOLINT(concurrency-mt-unsafe): own stream
  // Saved here because closedir may change errno.
  const int code = errno;
  ::closedir(d);
  if (failed) return osError("readdirent", path, code);
  return {};
}

Error probeOpenWrite(const std::string& path) {
  // O_NONBLOCK: a FIFO in a file's place must not block the check.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return osError("open", path, errno);
  return {};
}

Error probeCreate(const std::string& path) {
  // O_EXCL refuses a name that is already taken, even by a dangling link, so the unlink below
  // follows only a creation by this call.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return Error::withPayload<int>(EEXIST, "file exists", errExist()).wrap("open " + path);
    return osError("open", path, errno);
  }
  // Gone from the directory at once; the descriptor closes it for good.
  if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
  return {};
}

Error probeExecute(const std::string& path) {
  // AT_EACCESS checks with the effective IDs; by default faccessat would use the real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return osError("open", path, errno);
  return {};
}

DirListing listDirectory(const std::string& path) {
  DirListing out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    out.err = osError("open", path, errno);
    return out;
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);  // NOLINT(concurrency-mt-unsafe): own stream
    if (e == nullptr) {
      // The names read before a failure stay in the listing beside the error.
      if (errno != 0) out.err = osError("readdirent", path, errno);
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") out.names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.names.begin(), out.names.end());
  return out;
}

Result<std::string> moduleDirectory(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return Error("dladdr: the address lies in no loaded module");
  }
  std::error_code ec;
  // Resolves links, so the directory is that of the real file; if that fails, the loader's name
  // for the module is used.
  std::filesystem::path p = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) p = info.dli_fname;
  return p.parent_path().string();
}

Result<ServiceFacts> queryService(const Context& ctx, const std::string& name) {
  // systemd is the service manager when it runs as init.
  if (::access("/run/systemd/system", F_OK) != 0) {
    return queryError(ServiceQueryStep::Connect, "systemd is not running on this system");
  }
  // The service runs from the unit packaging installs, whatever its
  // Windows name.
  (void)name;
  const std::string unit = systemdUnitFile;
  Result<std::string> systemctl = lookPath("systemctl");
  if (!systemctl.ok()) return queryError(ServiceQueryStep::Connect, systemctl.error().text());
  // The C locale keeps systemctl's messages untranslated. The two seconds are the time left for
  // reading output once the context has ended, not a limit on the run.
  ProgramOutput out =
      runProgram(ctx, *systemctl, {"show", "--property=LoadState,ActiveState,UnitFileState,ExecStart,User", "--", unit},
                 {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "LC_ALL=C"}, std::chrono::seconds(2));
  // What systemctl wrote to standard error says more than "exit status 1", so it is preferred when
  // there is any.
  if (out.error) {
    std::string text = std::string(trimSpace(out.err));
    return queryError(ServiceQueryStep::Status, text.empty() ? out.error.text() : text);
  }
  // systemctl show can succeed for a unit that does not exist, so its absence is read from
  // LoadState.
  if (property(out.out, "LoadState") == "not-found") {
    return queryError(ServiceQueryStep::Open, "the unit " + unit + " does not exist", true);
  }
  ServiceFacts cfg;
  cfg.state = unitState(property(out.out, "ActiveState"));
  cfg.startType = unitStartType(property(out.out, "UnitFileState"));
  cfg.commandLine = execStartLine(property(out.out, "ExecStart"));
  cfg.account = property(out.out, "User");
  // A system unit without User= runs as root.
  if (cfg.account.empty()) cfg.account = "root";
  return cfg;
}

ServiceLayout serviceLayout(const void* libcryptoAddress) {
  ServiceLayout l;
  l.installerDir = "/usr/libexec/kryvane-vm-svc";  // the Debian package's
  l.executableName = "kryvane-vm-svc";
  l.opensslBesideProgram = false;
  Result<std::string> dir = moduleDirectory(libcryptoAddress);
  l.libDir = dir.ok() ? *dir : std::string("/usr/lib/x86_64-linux-gnu");
  l.libNames = {"libcrypto.so.3", "libssl.so.3"};
  l.tempDir = systemTempDir();
  l.tempNote = "the service runs as root and uses its temporary directory; run -t as root to check it";
  return l;
}

}  // namespace kryvane::platform
