// Messages about the service go to syslog. glibc's syslog(3) always writes
// to /dev/log and keeps one process-wide identifier; this small client
// speaks the same local protocol ("<PRI>TIMESTAMP IDENT[PID]: MESSAGE" in
// one datagram) on a socket of its own, so the identifier is the source's
// and the socket can be chosen.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/eventlog.h"
#include "platform/posix/errno_text.h"
#include "platform/posix/fd.h"

namespace kryvane::platform {

namespace {

constexpr int facilityDaemon = 3 << 3;
constexpr int severityError = 3;
constexpr int severityWarning = 4;
constexpr int severityInfo = 6;
// Messages can carry text that came from peers: one entry stays one line
// of bounded length.
constexpr size_t maxMessage = 4096;

std::string oneLine(std::string_view msg) {
  std::string out = clipText(msg, maxMessage);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  return out;
}

class Syslog : public EventLog {
 public:
  Syslog(std::string ident, std::string path) : ident_(std::move(ident)), path_(std::move(path)) {}

  Error info(uint32_t id, std::string_view msg) override { return send(severityInfo, "info", id, msg); }
  Error warning(uint32_t id, std::string_view msg) override { return send(severityWarning, "warn", id, msg); }
  Error error(uint32_t id, std::string_view msg) override { return send(severityError, "error", id, msg); }

 private:
  Error connectLocked() {
    fd_.close();
    sockaddr_un addr{};
    if (path_.size() >= sizeof addr.sun_path) {
      return Error("syslog socket path too long: " + path_);
    }
    Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      return Error(errnoText(errno)).wrap("syslog socket");
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return Error(errnoText(errno)).wrap("connect " + path_);
    }
    fd_ = std::move(fd);
    return {};
  }

  Error send(int severity, const char* kind, uint32_t id, std::string_view msg) {
    std::string text = oneLine(msg);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    std::string line = fmt::format("<{}>{} {}[{}]: {}", facilityDaemon | severity, stamp, ident_, ::getpid(), text);

    std::lock_guard<std::mutex> lock(mu_);
    Error err;
    // A restarted syslog daemon has a new socket: connect again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!fd_) {
        err = connectLocked();
        if (err) {
          continue;
        }
      }
      if (::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL) >= 0) {
        return {};
      }
      err = Error(errnoText(errno)).wrap("send to " + path_);
      fd_.close();
    }
    // Standard error is the journal's under a service manager; nothing is lost.
    std::string fallback = fmt::format("{}.{}({}): {}\n", ident_, kind, id, text);
    (void)!::write(STDERR_FILENO, fallback.data(), fallback.size());
    return err;
  }

  std::string ident_;
  std::string path_;
  std::mutex mu_;
  Fd fd_;
};

}  // namespace

Result<std::unique_ptr<EventLog>> openEventLog(const std::string& source) {
  // The environment is not changed while the program runs.
  const char* env = std::getenv("KRYVANE_SYSLOG_SOCKET");  // NOLINT(concurrency-mt-unsafe)
  std::string path = env != nullptr && *env != '\0' ? env : "/dev/log";
  return std::unique_ptr<EventLog>(std::make_unique<Syslog>(source, path));
}

Error installEventSource(const std::string& /*source*/) { return {}; }
Error removeEventSource(const std::string& /*source*/) { return {}; }

}  // namespace kryvane::platform
