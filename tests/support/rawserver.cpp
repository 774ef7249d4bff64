/*
 * Plays the server side of a connection: an acceptor thread polls the listener and gives each
 * connection a thread that runs the handler on a RawConn. Accepted sockets do not block, so
 * RawConn waits in slices of at most 100 ms and looks at the shared `stopping` flag between them.
 * The destructor joins these threads, so a handler has to return once its calls report the stop.
 */
#include "support/rawserver.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/rawsocket.h"

namespace kryvane::testsupport {

namespace rs = rawsocket;

namespace {

rs::Sock listenLoopback(int& port) {
  rs::Sock s = rs::listenLoopback(port);
  if (s == rs::invalid) {
    throw std::runtime_error("cannot listen on loopback");
  }
  return s;
}

}  // namespace

std::string RawConn::readRequest() {
  char buf[4096];
  for (;;) {
    size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // `want` is the length of the whole request: a blank line found at 36 and "Content-Length:
      // 5" give 36 + 4 + 5 = 45 bytes.
      size_t want = end + 4;
      size_t cl = pending_.find("Content-Length:");
      if (cl == std::string::npos) cl = pending_.find("content-length:");
      // A match after the head belongs to a body or a later request and must not count.
      if (cl != std::string::npos && cl < end) {
        want += std::strtoul(pending_.c_str() + cl + 15, nullptr, 10);
      }
      if (pending_.size() >= want) {
        std::string req = pending_.substr(0, want);
        // Bytes past this request stay in `pending_`, so requests sent back to back come out one
        // per call.
        pending_.erase(0, want);
        return req;
      }
    }
    bool readable = rs::waitReadable(fd_, 100);
    if (stopping_) return {};
    if (!readable) continue;
    long n = rs::receive(fd_, buf, sizeof buf);
    if (n == rs::wouldBlock) continue;
    if (n <= 0) return {};
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool RawConn::write(std::string_view data) {
  while (!data.empty()) {
    if (stopping_) return false;
    if (!rs::waitWritable(fd_, 100)) continue;
    long n = rs::send(fd_, data.data(), data.size());
    if (n == rs::wouldBlock) continue;
    if (n <= 0) return false;
    // A send may take only part of the data; the rest goes in the next round.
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
  rs::Sock listener = rs::invalid;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<rs::Sock> fds;
  std::vector<std::thread> threads;
  std::thread acceptor;

  void acceptLoop() {
    while (!stopping) {
      // The short wait bounds how long the destructor waits for this loop to see `stopping`.
      if (!rs::waitReadable(listener, 50)) continue;
      rs::Sock fd = rs::accept(listener);
      if (fd == rs::invalid) continue;
      ++accepted;
      std::lock_guard<std::mutex> lock(mu);
      fds.push_back(fd);
      threads.emplace_back([this, fd] {
        RawConn c(fd, stopping);
        handler(c);
        // Ends the connection but keeps the descriptor: `fds` still lists it, and closing it here
        // would let its number be reused before the destructor shuts it down.
        rs::shutdownBoth(fd);
      });
    }
  }
};

RawServer::RawServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->listener = listenLoopback(impl_->port);
  // Started last, since the thread reads the handler and the listener.
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

RawServer::~RawServer() {
  impl_->stopping = true;
  // After this join `fds` and `threads` no longer grow, so the loops below reach every connection.
  impl_->acceptor.join();
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (rs::Sock fd : impl_->fds) rs::shutdownBoth(fd);
  for (auto& t : impl_->threads) t.join();
  // Closed only after the joins, as handler threads use these sockets until they end.
  for (rs::Sock fd : impl_->fds) rs::close(fd);
  rs::close(impl_->listener);
}

int RawServer::port() const { return impl_->port; }
std::string RawServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int RawServer::accepted() const { return impl_->accepted.load(); }

SilentListener::SilentListener() { fd_ = listenLoopback(port_); }
SilentListener::~SilentListener() { rs::close(fd_); }

}  // namespace kryvane::testsupport
