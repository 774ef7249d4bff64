/*
 * Writers over plain file descriptors, with one shared writer for each standard stream. writerFd
 * and isCharacterDevice get the descriptor back through a dynamic_cast to FdWriter, so a writer of
 * another type gives -1 or an error. Only writers made by fileWriter close their descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/posix/errno_text.h"
#include "platform/posix/fdwriter.h"

namespace kryvane::platform {

namespace {

class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override {
    if (owned_) {
      ::close(fd_);
    }
  }
  // A copy of an owning writer would close the same descriptor twice.
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  [[nodiscard]] int fd() const { return fd_; }

  Error write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        // Interrupted before a byte was written: the same bytes are tried again.
        if (errno == EINTR) {
          continue;
        }
        return Error(errnoText(errno)).wrap("write");
      }
      // write may take fewer bytes than offered: after 3 of 10, the loop goes on with the other 7.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  bool owned_;
};

}  // namespace

int writerFd(const Writer* w) {
  const auto* fw = dynamic_cast<const FdWriter*>(w);
  return fw != nullptr ? fw->fd() : -1;
}

const std::shared_ptr<Writer>& standardOutput() {
  // Created on the first call; the language makes this initialisation thread-safe.
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(1, false);
  return w;
}

const std::shared_ptr<Writer>& standardError() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(2, false);
  return w;
}

std::shared_ptr<Writer> fileWriter(int fd) { return std::make_shared<FdWriter>(fd, true); }

Result<bool> isCharacterDevice(const Writer& w) {
  const auto* fw = dynamic_cast<const FdWriter*>(&w);
  if (fw == nullptr) {
    return Error("not a file");
  }
  struct stat st {};
  if (::fstat(fw->fd(), &st) != 0) {
    return Error(errnoText(errno)).wrap("fstat");
  }
  return S_ISCHR(st.st_mode);
}

// Terminals here show colour sequences as they are: nothing to switch.
ConsoleColour enableConsoleColour(const Writer* /*w*/) {
  return ConsoleColour{[] {}, true};
}

}  // namespace kryvane::platform
