/*
 * A thread started by the constructor repeats request, decode, act and pause until the stop flag
 * is set. Each answer is decoded into a local message that handle() acts on, while a failed
 * request is logged and followed by a pause of its own length. The flag and the current process
 * live in a SharedRunState held by reference, which must outlive the Poller.
 */
#include "supervisor/poller.h"

#include "logger/logger.h"

namespace kryvane::supervisor {

Error decodeStubControlMessage(const backend::Json& j, StubControlMessage& out) {
  if (Error e = backend::expectObject(j, "StubControlMessage")) {
    return e;
  }
  if (Error e = backend::readString(j, "messageType", out.Type, "StubControlMessage")) {
    return e;
  }
  if (auto it = j.find("payload"); it != j.end()) {
    out.Payload = *it;
  }
  return {};
}

Poller::Poller(std::shared_ptr<backend::Client> client, std::string uuid, SharedRunState& state, PollerTiming timing)
    : client_(std::move(client)),
      uuid_(std::move(uuid)),
      state_(state),
      timing_(timing),
      ctx_(withCancel(Context::background())) {
  // Started in the body, once the members that loop() reads are initialised.
  thread_ = std::thread([this] { loop(); });
}

Poller::~Poller() { stop(); }

void Poller::stop() {
  // The flag goes first: cancelling ends the request, and loop() must then find the flag set, or
  // it would log the stop as a failure.
  state_.setStop();
  ctx_.cancel();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Poller::loop() {
  while (!state_.stopping()) {
    StubControlMessage msg;
    Error err = client_->GetVMMessageContext(ctx_.ctx, uuid_,
                                             [&](const backend::Json& j) { return decodeStubControlMessage(j, msg); });
    if (state_.stopping()) {
      return;
    }
    if (err) {
      logger::Warning("Failed to get VM Message with error: {}", err.text());
      (void)sleepContext(ctx_.ctx, timing_.afterFailure);
      continue;
    }
    handle(msg);
    (void)sleepContext(ctx_.ctx, timing_.afterPoll);
  }
}

void Poller::handle(const StubControlMessage& msg) {
  if (msg.Type.empty() || msg.Type == "noMessage") {
    return;
  }
  logger::Info("VM Message Received: Type: {}", msg.Type);
  if (msg.Type != "restart") {
    return;
  }
  // This copy keeps the process object alive if the run loop clears the current one meanwhile.
  std::shared_ptr<platform::Process> p = state_.current();
  if (p == nullptr) {
    // Nothing runs yet (or between runs): the next start is fresh anyway.
    logger::Info("no VM controller is running; nothing to restart");
    return;
  }
  (void)p->kill();  // a process that has just ended is not signalled
}

}  // namespace kryvane::supervisor
