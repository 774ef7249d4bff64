#include "platform/mappedfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "platform/files.h"
#include "platform/posix/errno_text.h"
#include "platform/posix/fd.h"

namespace kryvane::platform {

Result<MappedFile> MappedFile::open(const std::string& path, Hold /*hold*/) {
  // O_NONBLOCK: a FIFO must not hold the open; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    return osError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return osError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return errNotRegular().wrap("map " + path);
  }
  if (st.st_size == 0) {
    return MappedFile();
  }
  if (static_cast<uintmax_t>(st.st_size) > std::numeric_limits<size_t>::max()) {
    return Error("map " + path + ": file too large");
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* view = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (view == MAP_FAILED) {
    return osError("map", path, errno);
  }
  // The mapping holds the file; the descriptor is not needed any more.
  return MappedFile(view, size);
}

void MappedFile::unmap() {
  if (view_ != nullptr) {
    (void)::munmap(const_cast<void*>(view_), size_);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  view_ = nullptr;
  size_ = 0;
}

}  // namespace kryvane::platform
