/*
 * Binds a unix datagram socket and reads it with poll and recv, one datagram at a time.
 * receiveUntil calls receive with the time still left, and drops the datagrams that don't match.
 */
#include "support/datagram.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kryvane::testsupport {

DatagramSink::DatagramSink(std::string path) : path_(std::move(path)) {
  sockaddr_un addr{};
  // Equal is too long as well: the terminating zero needs a place, so 108 bytes hold a path of
  // 107.
  if (path_.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("socket path too long: " + path_);
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    throw std::runtime_error("socket failed");
  }
  ::unlink(path_.c_str());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // The destructor doesn't run after a throw here, so a failed bind closes the descriptor itself.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind " + path_ + " failed");
  }
}

DatagramSink::~DatagramSink() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> DatagramSink::receive(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  int rc = 0;
  do {
    rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) {
    return std::nullopt;
  }
  // recv cuts a longer datagram to this size and discards the rest.
  std::vector<char> buf(65536);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) {
    return std::nullopt;
  }
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::optional<std::string> DatagramSink::receiveUntil(const std::string& needle, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must come before receive: poll takes a negative timeout as no limit.
    if (left.count() <= 0) {
      return std::nullopt;
    }
    std::optional<std::string> d = receive(left);
    if (!d) {
      return std::nullopt;
    }
    if (d->find(needle) != std::string::npos) {
      return d;
    }
  }
}

}  // namespace kryvane::testsupport
