// The control-message poller: asks the backend for the VM's next control
// message and kills the running controller on "restart", so that the run
// loop starts it again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend/client.h"
#include "backend/jsonread.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace kryvane::supervisor {

// A control message as the backend sends it.
struct StubControlMessage {
  std::string Type;       // "noMessage", "restart", anything else is ignored
  backend::Json Payload;  // not used
};
Error decodeStubControlMessage(const backend::Json& j, StubControlMessage& out);

// What the run loop shares with the poller: the stop flag and the
// controller process that is running now (none between runs).
class SharedRunState {
 public:
  void setStop() { stop_.store(true); }
  [[nodiscard]] bool stopping() const { return stop_.load(); }
  void clearStop() { stop_.store(false); }

  void setCurrent(std::shared_ptr<platform::Process> p) {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = std::move(p);
  }
  [[nodiscard]] std::shared_ptr<platform::Process> current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::shared_ptr<platform::Process> current_;
};

struct PollerTiming {
  std::chrono::milliseconds afterPoll{std::chrono::seconds(15)};
  std::chrono::milliseconds afterFailure{std::chrono::seconds(60)};
};

// Polls on a thread of its own from construction until stop(): the run
// loop's stop ends its pause and its request in progress, so stop()
// returns at once and no thread outlives the run.
class Poller {
 public:
  Poller(std::shared_ptr<backend::Client> client, std::string uuid, SharedRunState& state, PollerTiming timing = {});
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Sets the stop flag, ends the poller's waits, joins its thread.
  void stop();

 private:
  void loop();
  void handle(const StubControlMessage& msg);

  std::shared_ptr<backend::Client> client_;
  std::string uuid_;
  SharedRunState& state_;
  PollerTiming timing_;
  ContextWithCancel ctx_;  // the poller's own: ended only by stop()
  std::thread thread_;
};

}  // namespace kryvane::supervisor
