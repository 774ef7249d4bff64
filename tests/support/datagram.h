// A unix datagram socket that a test binds at a path of its own, to stand
// where a service manager's notification socket or syslog's /dev/log would
// be. (Test code only, Linux only: it talks to the socket directly.)
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kryvane::testsupport {

class DatagramSink {
 public:
  // Binds `path` (removed first if a stale socket is there). Throws
  // std::runtime_error when it cannot.
  explicit DatagramSink(std::string path);
  ~DatagramSink();
  DatagramSink(const DatagramSink&) = delete;
  DatagramSink& operator=(const DatagramSink&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // The next datagram, or nothing after `wait`.
  std::optional<std::string> receive(std::chrono::milliseconds wait);
  // Datagrams until one contains `needle` (returned), or nothing after
  // `wait` in all.
  std::optional<std::string> receiveUntil(const std::string& needle, std::chrono::milliseconds wait);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kryvane::testsupport
