#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/posix/errno_text.h"
#include "platform/posix/fd.h"
#include "platform/posix/fdwriter.h"

namespace kryvane::platform {

// "op path: <system text>", carrying a sentinel for the common classes.
Error osError(std::string_view op, const std::string& path, int code) {
  char buf[256];
  std::string text = ::strerror_r(code, buf, sizeof buf);  // GNU form: thread-safe
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  std::string prefix = std::string(op) + " " + path;
  if (code == ENOENT) {
    return Error::withPayload<int>(code, text, errNotExist()).wrap(prefix);
  }
  if (code == EACCES || code == EPERM) {
    return Error::withPayload<int>(code, text, errPermission()).wrap(prefix);
  }
  return Error::withPayload<int>(code, text).wrap(prefix);
}

std::string_view detail::pathSeparators() { return "/"; }

char detail::preferredSeparator() { return '/'; }

namespace {

// Opens `path` for reading without waiting (O_NONBLOCK: a FIFO would block
// open until a writer comes) and refuses anything but a regular file. The
// flag changes nothing for a regular file's reads.
Result<Fd> openRegular(const std::string& path, struct stat& st) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return osError("open", path, errno);
  if (::fstat(fd.get(), &st) != 0) return osError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error::withPayload<int>(EISDIR, "is a directory").wrap("read " + path);
  if (!S_ISREG(st.st_mode)) return errNotRegular().wrap("open " + path);
  return fd;
}

}  // namespace

Error readFileInSteps(const std::string& path, size_t step, const std::function<Error(std::string_view)>& each) {
  struct stat st {};
  Result<Fd> opened = openRegular(path, st);
  if (!opened.ok()) return opened.error();
  Fd fd = std::move(*opened);
  std::vector<char> buf(std::max<size_t>(step, 1));
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) return {};
    if (Error e = each({buf.data(), static_cast<size_t>(n)})) return e;
  }
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return osError("rename", from, errno);
  }
  return {};
}

Error linkFile(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return osError("link", to, errno);
  }
  return {};
}

Result<uint32_t> fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
  return static_cast<uint32_t>(st.st_mode & 07777);
}

Error writeFileAtomic(const std::string& pathIn, std::string_view data, uint32_t modeIfNew) {
  // A symbolic link is followed, so the file it names is replaced and the
  // link stays a link.
  std::string path = pathIn;
  struct stat lst {};
  if (::lstat(pathIn.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* real = ::realpath(pathIn.c_str(), nullptr);
    if (real != nullptr) {
      path = real;
      std::free(real);  // NOLINT(cppcoreguidelines-no-malloc)
    }
  }
  mode_t mode = static_cast<mode_t>(modeIfNew & 07777);
  struct stat st {};
  bool existed = false;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    existed = true;
  } else if (errno != ENOENT) {
    return osError("stat", path, errno);
  }

  const std::string dir = detail::dirOf(path);
  std::string tmpl = dir + "/." + detail::baseOf(path) + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return osError("open", path, errno);
  const std::string tmpPath(name.data());

  // Removes the new file on every failure road.
  auto fail = [&](std::string_view op, int code) {
    fd.close();
    ::unlink(tmpPath.c_str());
    return osError(op, path, code);
  };

  // The new file keeps the old one's owner where the process may set it
  // (a service running as root editing a file that belongs to someone
  // else); otherwise it belongs to this process, as a rewritten file would.
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      // Not permitted: the file stays this process's own.
    }
  }
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.close() != 0) return fail("close", errno);
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmpPath.c_str());
    return osError("rename", path, code);
  }
  // Makes the rename itself durable; a failure here leaves the new file in
  // place, so it is not reported.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

namespace {

FileInfo fileInfoOf(const struct stat& st) {
  FileInfo fi;
  fi.size = static_cast<int64_t>(st.st_size);
  fi.modTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.regular = S_ISREG(st.st_mode);
  fi.anyExecuteBit = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  return fi;
}

}  // namespace

Result<FileInfo> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return osError("stat", path, errno);
  }
  return fileInfoOf(st);
}

Result<std::string> readFileTail(const std::string& path, int64_t maxBytes, FileInfo* info) {
  struct stat st {};
  Result<Fd> opened = openRegular(path, st);
  if (!opened.ok()) return opened.error();
  Fd fd = std::move(*opened);
  if (info != nullptr) {
    *info = fileInfoOf(st);
  }
  off_t start = st.st_size > maxBytes ? st.st_size - static_cast<off_t>(maxBytes) : 0;
  std::string out;
  out.resize(static_cast<size_t>(std::min<int64_t>(st.st_size - start, maxBytes)));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return osError("read", path, errno);
    }
    if (n == 0) {
      break;  // the file shrank meanwhile
    }
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::shared_ptr<Writer>> openFileWriter(const std::string& path, OpenMode mode, uint32_t permIfNew) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == OpenMode::Truncate ? O_TRUNC : O_APPEND);
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permIfNew));
  if (fd < 0) {
    return Error(errnoText(errno)).wrap("open " + path);
  }
  return fileWriter(fd);
}

}  // namespace kryvane::platform
