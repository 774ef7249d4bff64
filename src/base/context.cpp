/*
 * Implements cancellable contexts as a tree of shared states. A state ends once, by cancel, by
 * deadline or through its parent, and then wakes its waiters and runs its callbacks; children hang
 * on their parent as such callbacks, so an end travels down the tree. Each state's mutex guards
 * its fields and is released before callbacks run, which lets them use the context again.
 * Deadlines are watched by one timer thread shared by the process.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kryvane {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  bool runningCallbacks = false;
  // The thread now running the callbacks, so that remove can tell a call from inside a callback
  // from one outside.
  std::thread::id runner;

  // A child keeps its parent alive, while the parent's callback holds only a weak reference to the
  // child, so the two form no cycle.
  std::shared_ptr<ContextState> parent;
  CallbackHandle parentLink;  // cancels this context when the parent ends

  ~ContextState();
  void end(const Error& why);
  // Takes fn unless the context has ended (returns 0 and leaves fn).
  uint64_t add(std::function<void()>& fn);
  void remove(uint64_t id);
};

namespace {

// The longest single timed wait. Some libraries (MinGW's among them)
// convert the point waited for to another clock, and a point far ahead
// wraps around there; waits longer than this are made in steps.
constexpr Clock::duration kLongestWait = std::chrono::hours(24);

// A wait for a point 30 hours ahead returns after 24 and must be repeated for the other 6, so
// callers loop and check the clock themselves.
Clock::time_point waitStep(Clock::time_point until) {
  const Clock::time_point now = Clock::now();
  return until - now > kLongestWait ? now + kLongestWait : until;
}

}  // namespace

namespace {

// One process-wide timer thread ends contexts whose deadline passed. It only
// holds weak references, so a dropped context costs nothing but its entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer t;
    return t;
  }
  void add(Clock::time_point at, const std::shared_ptr<ContextState>& s) {
    std::lock_guard lock(mu_);
    // The thread starts with the first deadline, so a process that sets none never has it.
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { loop(); });
    }
    entries_.emplace(at, s);
    // The new entry may be earlier than the one being waited for, so the loop must wake and look
    // at the first entry again.
    cv_.notify_one();
  }
  ~DeadlineTimer() {
    {
      // The lock must be released before the join, because the loop needs it to leave its wait and
      // see stop_.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

 private:
  DeadlineTimer() = default;
  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, waitStep(first->first));
        continue;
      }
      std::weak_ptr<ContextState> w = first->second;
      entries_.erase(first);
      // Ending a context runs its callbacks, and one of them may set a new deadline, which takes
      // this same mutex; holding it here would deadlock.
      lock.unlock();
      if (auto s = w.lock()) {
        s->end(errDeadlineExceeded());
      }
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> entries_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

ContextState::~ContextState() { parentLink.reset(); }

// Only the first call has any effect, so its error is the one that stays. The callbacks are moved
// out under the lock and run in the order they were added, on the calling thread.
void ContextState::end(const Error& why) {
  std::map<uint64_t, std::function<void()>> toRun;
  {
    std::lock_guard lock(mu);
    if (ended) {
      return;
    }
    ended = true;
    err = why;
    toRun.swap(callbacks);
    runningCallbacks = true;
    runner = std::this_thread::get_id();
  }
  cv.notify_all();
  for (auto& [id, fn] : toRun) {
    fn();
  }
  {
    std::lock_guard lock(mu);
    runningCallbacks = false;
    runner = std::thread::id();
  }
  cv.notify_all();
  // The parent no longer needs to reach this context.
  parentLink.reset();
}

uint64_t ContextState::add(std::function<void()>& fn) {
  std::lock_guard lock(mu);
  if (ended) {
    return 0;
  }
  uint64_t id = nextID++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

// After this returns, the callback is neither running nor going to run, so what it refers to may
// be destroyed. The exception is a call from within a callback, as when a child ended by its
// parent drops its parentLink; waiting there would block forever.
void ContextState::remove(uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) {
    return;
  }
  // Taken for running: wait until it finished, unless we are inside it.
  if (runner != std::this_thread::get_id()) {
    cv.wait(lock, [this] { return !runningCallbacks; });
  }
}

}  // namespace detail

using detail::ContextState;

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
  }
  return *this;
}

void CallbackHandle::reset() {
  if (s_ && id_ != 0) {
    s_->remove(id_);
  }
  s_.reset();
  id_ = 0;
}

Context Context::background() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
  return Context(root);
}

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->ended;
}

Error Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::waitUntil(Clock::time_point until) const {
  std::unique_lock lock(s_->mu);
  // The loop covers early wakeups and the shortened steps; the result tells whether the context
  // ended, not whether the time passed.
  while (!s_->ended && Clock::now() < until) {
    s_->cv.wait_until(lock, detail::waitStep(until));
  }
  return s_->ended;
}

void Context::waitDone() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [this] { return s_->ended; });
}

CallbackHandle Context::onDone(std::function<void()> fn) const {
  uint64_t id = s_->add(fn);
  if (id == 0) {
    // When the context has already ended, add leaves fn untouched, so it runs here at once on the
    // caller's thread and there is nothing to unregister.
    fn();
    return {};
  }
  return {s_, id};
}

void CancelFunc::operator()() const {
  if (s_) {
    s_->end(errCanceled());
  }
}

namespace {

std::shared_ptr<ContextState> makeChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  child->parent = parent;
  {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
  }
  std::weak_ptr<ContextState> weak = child;
  std::function<void()> link = [weak] {
    if (auto c = weak.lock()) {
      Error why;
      {
        std::lock_guard lock(c->parent->mu);
        // The parent's lock is free here, because end releases it before running callbacks, and
        // err is already set by then.
        why = c->parent->err;
      }
      c->end(why);
    }
  };
  uint64_t id = parent->add(link);
  // The parent ended before the link could be added, so the child is ended here with the same
  // error and starts out done.
  if (id == 0) {
    Error why;
    {
      std::lock_guard lock(parent->mu);
      why = parent->err;
    }
    child->end(why);
  } else {
    child->parentLink = CallbackHandle(parent, id);
  }
  return child;
}

}  // namespace

ContextWithCancel withCancel(const Context& parent) {
  auto child = makeChild(parent.state());
  return {Context(child), CancelFunc(child)};
}

ContextWithCancel withDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = makeChild(parent.state());
  bool already = false;
  {
    std::lock_guard lock(child->mu);
    // With a parent deadline at 5 s and a request for 10 s, the child keeps 5 s and gets no timer
    // entry, since the parent's end will reach it.
    if (child->deadline && *child->deadline <= deadline) {
      already = true;  // the parent's earlier deadline governs
    } else {
      child->deadline = deadline;
    }
  }
  if (!already && deadline != Clock::time_point::max()) {
    // A deadline already reached ends the child before it is returned, so the caller sees it done
    // without waiting for the timer thread.
    if (Clock::now() >= deadline) {
      child->end(errDeadlineExceeded());
    } else {
      detail::DeadlineTimer::get().add(deadline, child);
    }
  }
  return {Context(child), CancelFunc(child)};
}

Clock::time_point deadlineAfter(Clock::duration d) {
  const Clock::time_point now = Clock::now();
  // The comparison subtracts from the limit because now + d could overflow. A huge timeout thus
  // becomes max, which withDeadline treats as needing no timer.
  if (d > Clock::duration::zero() && now > Clock::time_point::max() - d) return Clock::time_point::max();
  if (d < Clock::duration::zero() && now < Clock::time_point::min() - d) return Clock::time_point::min();
  return now + d;
}

ContextWithCancel withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, deadlineAfter(timeout));
}

// Returns an empty error after the full sleep and the context's error when it ended first; a
// context that is already done fails even for a zero duration.
Error sleepContext(const Context& ctx, Clock::duration d) {
  if (ctx.done()) {
    return ctx.err();
  }
  if (ctx.wait(d)) {
    return ctx.err();
  }
  return {};
}

}  // namespace kryvane
