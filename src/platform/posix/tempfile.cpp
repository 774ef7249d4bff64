/*
 * Creates temporary files and directories under fresh names, and writes, syncs and closes the
 * files. Both creators give detail::createUnique a callback that tries one name and reports
 * Created, Clash or Failed. For a file, the callback leaves the open descriptor in a State, which
 * then passes to the TempFile. After syncAndClose, write and a second syncAndClose return an
 * error. Destroying a TempFile closes a descriptor still open but leaves the file on disk;
 * removeFile deletes it.
 */
#include "platform/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/errno_text.h"
#include "platform/tempname.h"

namespace kryvane::platform {

std::string systemTempDir() {
  // The environment is not changed while the program runs.
  const char* t = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

struct TempFile::State {
  int fd = -1;
  ~State() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

TempFile::TempFile(std::string path, std::unique_ptr<State> st) : path_(std::move(path)), st_(std::move(st)) {}
// Defaulted here and not in the class, because deleting a State needs its full definition.
TempFile::~TempFile() = default;
TempFile::TempFile(TempFile&&) noexcept = default;
TempFile& TempFile::operator=(TempFile&&) noexcept = default;

Error TempFile::write(std::string_view bytes) {
  if (st_->fd < 0) {
    return Error("write " + path_ + ": file already closed");
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(st_->fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error(errnoText(errno)).wrap("write " + path_);
    }
    // write may take only a part: if 4 of 10 bytes went out, the next round sends the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error TempFile::syncAndClose() {
  if (st_->fd < 0) {
    return Error("close " + path_ + ": file already closed");
  }
  Error err;
  if (::fsync(st_->fd) != 0) {
    err = Error(errnoText(errno)).wrap("sync " + path_);
  }
  int fd = st_->fd;
  // Cleared before close, so that the destructor cannot close the same number again after another
  // thread has been given it.
  st_->fd = -1;
  // The descriptor is closed even when fsync failed, and the sync error, being the first, is the
  // one returned.
  if (::close(fd) != 0 && !err) {
    err = Error(errnoText(errno)).wrap("close " + path_);
  }
  return err;
}

Result<TempFile> createTempFile(const std::string& dir, std::string_view pattern) {
  auto st = std::make_unique<TempFile::State>();
  auto path = detail::createUnique(dir, pattern, "createtemp", [&](const std::string& p, Error& err) {
    // O_EXCL|O_NOFOLLOW: never open a file or link someone placed there.
    st->fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (st->fd >= 0) return detail::Attempt::Created;
    if (errno == EEXIST) return detail::Attempt::Clash;
    err = osError("open", p, errno);
    return detail::Attempt::Failed;
  });
  if (!path.ok()) {
    return path.error();
  }
  return TempFile(std::move(*path), std::move(st));
}

Result<std::string> createTempDir(const std::string& dir, std::string_view pattern) {
  return detail::createUnique(dir, pattern, "mkdirtemp", [](const std::string& p, Error& err) {
    if (::mkdir(p.c_str(), 0700) == 0) return detail::Attempt::Created;
    if (errno == EEXIST) return detail::Attempt::Clash;
    err = osError("mkdir", p, errno);
    return detail::Attempt::Failed;
  });
}

Error removeFile(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return osError("remove", path, errno);
  }
  return {};
}

}  // namespace kryvane::platform
