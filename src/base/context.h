// Context: cancellation and deadlines carried through every blocking call.
//
// A Context is a cheap handle. Children made with withCancel, withDeadline or
// withTimeout end when their parent ends, when their cancel function is
// called, or when their deadline passes. An ended context's err() is
// errCanceled() or errDeadlineExceeded() (see base/error.h).
//
// Blocking code either waits with waitUntil()/wait(), or registers an onDone
// callback that interrupts the operation (wakes a poll loop, kills a child
// process). Callbacks run on the thread that ends the context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace kryvane {

namespace detail {
struct ContextState;
}

using Clock = std::chrono::steady_clock;

// The point `d` after now, held at the clock's ends instead of wrapping
// around: a time limit of centuries means "no limit", never "already over".
Clock::time_point deadlineAfter(Clock::duration d);

// Unregisters an onDone callback when destroyed. After the destructor
// returns the callback is not running and will not run (unless the
// destructor is called from inside the callback itself).
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(std::shared_ptr<detail::ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  CallbackHandle(CallbackHandle&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
  CallbackHandle& operator=(CallbackHandle&& o) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::ContextState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never ends. A default-constructed Context is it.
  static Context background();
  Context() : Context(background()) {}
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}

  [[nodiscard]] bool done() const;
  // Nil while the context runs; errCanceled() or errDeadlineExceeded() after.
  [[nodiscard]] Error err() const;
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends or `until` passes; true when it ended.
  bool waitUntil(Clock::time_point until) const;
  bool wait(Clock::duration d) const { return waitUntil(deadlineAfter(d)); }
  // Blocks until the context ends. Only for contexts that will end.
  void waitDone() const;

  // Runs fn once when the context ends; at once on this thread if it has
  // already ended. Keep the handle as long as fn may run.
  [[nodiscard]] CallbackHandle onDone(std::function<void()> fn) const;

  [[nodiscard]] const std::shared_ptr<detail::ContextState>& state() const { return s_; }

 private:
  std::shared_ptr<detail::ContextState> s_;
};

// Ends its context with errCanceled(). Copyable; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<detail::ContextState> s_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel withCancel(const Context& parent);
// A deadline at the clock's maximum never passes: no timer is set for it.
ContextWithCancel withDeadline(const Context& parent, Clock::time_point deadline);
// withDeadline at deadlineAfter(timeout).
ContextWithCancel withTimeout(const Context& parent, Clock::duration timeout);

// Pauses for `d`. Returns nil after the full pause, or at once the context's
// error when it has ended or ends during the pause.
Error sleepContext(const Context& ctx, Clock::duration d);

}  // namespace kryvane
