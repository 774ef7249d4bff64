// A TCP server on 127.0.0.1 that plays a scripted peer: it answers each
// connection by running a handler on a thread of its own, so tests can show
// what the client does with a peer that is silent, slow, lying or endless.
// (Test code only: it talks to the sockets directly.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kryvane::testsupport {

// One accepted connection, as the handler sees it.
class RawConn {
 public:
  explicit RawConn(intptr_t fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // The next request's head and its Content-Length body; empty when the
  // peer closed first.
  std::string readRequest();
  // Writes all of `data`; false once the peer is gone or the server stops.
  bool write(std::string_view data);
  // Waits for `d` or until the server stops; false when it stops.
  bool hold(std::chrono::milliseconds d) const;
  [[nodiscard]] bool stopping() const { return stopping_.load(); }

 private:
  intptr_t fd_;  // the socket
  const std::atomic<bool>& stopping_;
  std::string pending_;
};

class RawServer {
 public:
  using Handler = std::function<void(RawConn&)>;
  // Starts listening; throws std::runtime_error when it cannot.
  explicit RawServer(Handler handler);
  ~RawServer();  // ends every connection and joins their threads
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] int port() const;
  [[nodiscard]] std::string baseURL() const;  // http://127.0.0.1:PORT
  [[nodiscard]] int accepted() const;         // connections so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server that accepts connections into its backlog and never answers
// (nor accepts): the TCP connection is up, nothing ever arrives.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  intptr_t fd_ = -1;  // the socket
  int port_ = 0;
};

}  // namespace kryvane::testsupport
