#include "platform/privatedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/posix/errno_text.h"
#include "platform/tempfile.h"

namespace kryvane::platform {

namespace {

constexpr mode_t privateMode = 0755;

// Deeper trees than this are not followed: each level holds a descriptor.
constexpr int maxDepth = 256;

std::vector<std::string> entryNames(int fd) {
  std::vector<std::string> names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  // The directory is read whole before anything in it is removed.
  while (const dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe): one stream per call
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);  // closes fd
  return names;
}

// Removes the entry `name` of the directory `dirfd`; `shown` is its path
// for errors. Links are entries like any file: unlinked, never entered.
Error removeEntry(int dirfd, const std::string& name, const std::string& shown, int depth) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : osError("remove", shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return osError("remove", shown, errno);
    }
    return {};
  }
  if (depth >= maxDepth) {
    return Error("remove " + shown + ": directory tree too deep");
  }
  // O_NOFOLLOW: a directory swapped for a link since the check is refused.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return osError("remove", shown, errno);
  }
  int keep = ::dup(fd);  // entryNames closes its descriptor
  if (keep < 0) {
    ::close(fd);
    return osError("remove", shown, errno);
  }
  Error err;
  for (const std::string& child : entryNames(fd)) {
    std::string childShown = shown;
    childShown.append("/").append(child);
    err = removeEntry(keep, child, childShown, depth + 1);
    if (err) break;
  }
  ::close(keep);
  if (err) return err;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return osError("remove", shown, errno);
  }
  return {};
}

}  // namespace

std::string privateTempRoot() { return systemTempDir(); }

Result<std::string> createPrivateDir(const std::string& parent, std::string_view pattern) {
  auto dir = createTempDir(parent.empty() ? privateTempRoot() : parent, pattern);
  if (!dir.ok()) {
    return dir.error();
  }
  // mkdir made it 0700 less the umask: the mode is set on purpose.
  if (::chmod(dir->c_str(), privateMode) != 0) {
    Error e = osError("chmod", *dir, errno);
    (void)removeTree(*dir);
    return e;
  }
  return dir;
}

Error createPrivateSubdir(const std::string& path) {
  if (::mkdir(path.c_str(), privateMode) != 0) {
    return osError("mkdir", path, errno);
  }
  if (::chmod(path.c_str(), privateMode) != 0) {
    return osError("chmod", path, errno);
  }
  return {};
}

Error removeTree(const std::string& path) { return removeEntry(AT_FDCWD, path, path, 0); }

Result<std::string> privateDirSDDL() { return std::string(); }

}  // namespace kryvane::platform
