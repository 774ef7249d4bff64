#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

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
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  [[nodiscard]] int fd() const { return fd_; }

  Error write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return Error(errnoText(errno)).wrap("write");
      }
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
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(1, false);
  return w;
}

const std::shared_ptr<Writer>& standardError() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(2, false);
  return w;
}

Result<std::shared_ptr<Writer>> openFileWriter(const std::string& path, OpenMode mode, uint32_t permIfNew) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == OpenMode::Truncate ? O_TRUNC : O_APPEND);
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permIfNew));
  if (fd < 0) {
    return Error(errnoText(errno)).wrap("open " + path);
  }
  return std::shared_ptr<Writer>(std::make_shared<FdWriter>(fd, true));
}

LocalTime localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; keep whole seconds at or below t.
  if (std::chrono::system_clock::from_time_t(secs) > t) {
    --secs;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return LocalTime{
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tm.tm_gmtoff)};
}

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
