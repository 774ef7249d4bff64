#include "rawserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kryvane::testsupport {

namespace {

// A listening socket on 127.0.0.1 and an ephemeral port.
int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::string RawConn::readRequest() {
  char buf[4096];
  for (;;) {
    size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t want = end + 4;
      size_t cl = pending_.find("Content-Length:");
      if (cl == std::string::npos) cl = pending_.find("content-length:");
      if (cl != std::string::npos && cl < end) {
        want += std::strtoul(pending_.c_str() + cl + 15, nullptr, 10);
      }
      if (pending_.size() >= want) {
        std::string req = pending_.substr(0, want);
        pending_.erase(0, want);
        return req;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (stopping_) return {};
    if (r <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool RawConn::write(std::string_view data) {
  while (!data.empty()) {
    if (stopping_) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConn::hold(std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !stopping_;
}

struct RawServer::Impl {
  Handler handler;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::thread acceptor;

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted;
      std::lock_guard<std::mutex> lock(mu);
      fds.push_back(fd);
      threads.emplace_back([this, fd] {
        RawConn c(fd, stopping);
        handler(c);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }
};

RawServer::RawServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->listener = listenLoopback(impl_->port);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

RawServer::~RawServer() {
  impl_->stopping = true;
  impl_->acceptor.join();
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : impl_->threads) t.join();
  for (int fd : impl_->fds) ::close(fd);
  ::close(impl_->listener);
}

int RawServer::port() const { return impl_->port; }
std::string RawServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int RawServer::accepted() const { return impl_->accepted.load(); }

SilentListener::SilentListener() { fd_ = listenLoopback(port_); }
SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace kryvane::testsupport
