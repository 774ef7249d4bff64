#include "logger/logger.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "logger/jsonline.h"
#include "logger/lines.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace kryvane::logger {

namespace {

enum class Kind : uint8_t {
  Entry,     // a logged message: becomes a JSON line
  Raw,       // the byte-writer road: sanitised text, a line end added
  Verbatim,  // whole lines of another program, written as they came
};

struct Item {
  LogLevel level = LogLevel::Trace;
  Kind kind = Kind::Entry;
  std::string text;
  std::string userID;
};

// True on the writer thread of any output. Such a thread may log (a
// failed rotation says so) but never waits for room in a queue: it could
// wait for itself, or for another writer that waits for it.
thread_local bool onWriterThread = false;

// Writes the held start of a line and its end with one write, so the line
// is never split, e.g. by a rotation between two writes. A failed write
// loses the lines, as for any line.
void writeWhole(Writer& w, std::string_view head, std::string_view tail) {
  if (head.empty()) {
    (void)w.write(tail);
    return;
  }
  std::string line;
  line.reserve(head.size() + tail.size());
  line.append(head).append(tail);
  (void)w.write(line);
}

// One output: a writer thread drains its queue, formats the lines and
// writes each batch with one call, so lines never interleave.
class Output {
 public:
  Output(std::shared_ptr<Writer> w, LogLevel threshold, int flags)
      : writer_(std::move(w)), threshold_(threshold), flags_(flags), thread_([this] { run(); }) {}
  ~Output() { closeAndDrain(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  [[nodiscard]] const Writer* writer() const { return writer_.get(); }
  [[nodiscard]] bool accepts(LogLevel l) const { return static_cast<int>(l) >= static_cast<int>(threshold_); }

  // Queues one line. Slots keep their strings' room between batches, so a
  // steady stream of lines allocates nothing. Waits only while the output
  // is so far behind that more than kEntryBound is queued: lines logged
  // faster than the output can take them slow their callers down instead
  // of filling memory.
  void push(LogLevel level, Kind kind, std::string_view text, std::string_view userID) {
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      if (!onWriterThread) {
        roomCv_.wait(lock, [this] { return closed_ || entryQueued_ < kEntryBound; });
      }
      if (closed_) {
        return;  // logged after Close: dropped
      }
      Item& slot = nextSlot();
      slot.level = level;
      slot.kind = kind;
      slot.text.assign(text);
      slot.userID.assign(userID);
      entryQueued_ += entryCost(slot);
      wake = takeWake();
    }
    if (wake) {
      cv_.notify_one();
    }
  }

  // Writes whole lines of another program (`head` followed by `tail`).
  // When nothing is queued and the writer thread is not writing, they are
  // written here and now, straight from the caller's buffer: no copy and
  // no hand-over to the writer thread. Otherwise they are queued behind
  // what is, waiting while too much such text is queued. False once the
  // output is closed (nothing written then).
  bool writeVerbatim(std::string_view head, std::string_view tail) {
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      roomCv_.wait(lock, [this] { return closed_ || verbatimQueued_ < kVerbatimBound; });
      if (closed_) {
        return false;
      }
      if (queued_ == 0 && !writing_) {
        writing_ = true;
        lock.unlock();
        writeNow(head, tail);
        lock.lock();
        writing_ = false;
        // Lines queued meanwhile, or a close waiting for this write.
        wake = takeWake();
      } else {
        Item& slot = nextSlot();
        slot.kind = Kind::Verbatim;
        slot.text.assign(head);
        slot.text.append(tail);
        slot.userID.clear();
        verbatimQueued_ += slot.text.size();
        wake = takeWake();
      }
    }
    if (wake) {
      cv_.notify_one();
    }
    return true;
  }

  // Returns once the writer thread has written everything and ended.
  void waitFinished() {
    std::unique_lock lock(mu_);
    roomCv_.wait(lock, [this] { return finished_; });
  }

  // Stops taking lines, writes what was queued, and joins the thread.
  void closeAndDrain() {
    {
      std::lock_guard lock(mu_);
      if (closed_ && !thread_.joinable()) {
        return;
      }
      closed_ = true;
    }
    cv_.notify_one();
    roomCv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    }
  }

 private:
  void run() {
    onWriterThread = true;
    std::vector<Item> batch;
    size_t count = 0;
    std::string buf;
    detail::TimestampFormatter ts;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // A verbatim write made by its caller ends before this thread
        // writes again (or ends).
        while ((queued_ == 0 && !closed_) || writing_) {
          sleeping_ = true;
          cv_.wait(lock);
        }
        sleeping_ = false;
        if (queued_ == 0) {
          finished_ = true;
          roomCv_.notify_all();
          return;  // closed and drained
        }
        batch.swap(queue_);
        count = queued_;
        queued_ = 0;
        writing_ = true;
      }
      Written done = writeBatch(batch, count, buf, ts);
      {
        std::lock_guard lock(mu_);
        writing_ = false;
        verbatimQueued_ -= done.verbatim;
        entryQueued_ -= done.entries;
      }
      roomCv_.notify_all();
      // Give back the room of an unusually long line or a burst.
      for (size_t i = 0; i < count; ++i) {
        if (batch[i].text.capacity() > kKeepBytes) {
          std::string().swap(batch[i].text);
        }
      }
      if (batch.size() > kKeepSlots) {
        batch.resize(kKeepSlots);
        batch.shrink_to_fit();
      }
      if (buf.capacity() > kKeepBytes * 16) {
        std::string().swap(buf);
      }
    }
  }

  // Formats and writes one batch: small pieces gathered into one write, a
  // large piece of verbatim text written as it is. A failed write loses its
  // lines for this output only. Returns what the batch held, as counted
  // against the bounds.
  struct Written {
    size_t verbatim = 0;
    size_t entries = 0;
  };
  Written writeBatch(const std::vector<Item>& batch, size_t count, std::string& buf, detail::TimestampFormatter& ts) {
    Written done;
    buf.clear();
    auto now = std::chrono::system_clock::now();
    for (size_t i = 0; i < count; ++i) {
      const Item& it = batch[i];
      if (it.kind == Kind::Verbatim) {
        done.verbatim += it.text.size();
        if (it.text.size() < kDirectWrite) {
          buf += it.text;
          continue;
        }
        if (!buf.empty()) {
          (void)writer_->write(buf);
          buf.clear();
        }
        (void)writer_->write(it.text);
        continue;
      }
      done.entries += entryCost(it);
      detail::appendPrefix(buf, flags_, now);
      if (it.kind == Kind::Raw) {
        buf += it.text;
        if (buf.empty() || buf.back() != '\n') {
          buf.push_back('\n');
        }
        continue;
      }
      detail::appendEntry(buf, ts, now, it.level, it.text, it.userID);
    }
    if (!buf.empty()) {
      (void)writer_->write(buf);
    }
    return done;
  }

  // One verbatim write on the caller's thread, in the writer thread's
  // stead: like it, it never waits for room when what it writes logs (a
  // failed rotation), since the writer thread waits for it.
  void writeNow(std::string_view head, std::string_view tail) {
    bool was = std::exchange(onWriterThread, true);
    writeWhole(*writer_, head, tail);
    onWriterThread = was;
  }

  // What a logged line counts against kEntryBound: its text and a share
  // for its slot, so that many empty lines are bounded too.
  static size_t entryCost(const Item& it) { return it.text.size() + it.userID.size() + sizeof(Item); }

  Item& nextSlot() {
    if (queued_ == queue_.size()) {
      queue_.emplace_back();
    }
    return queue_[queued_++];
  }

  // Only a sleeping writer needs the (system call) wake-up.
  bool takeWake() {
    bool wake = sleeping_;
    sleeping_ = false;
    return wake;
  }

  std::shared_ptr<Writer> writer_;
  LogLevel threshold_;
  int flags_;
  std::mutex mu_;
  std::condition_variable cv_;      // wakes the writer thread
  std::condition_variable roomCv_;  // wakes waiting loggers, verbatim writers and waitFinished
  static constexpr size_t kKeepBytes = size_t{64} * 1024;
  static constexpr size_t kKeepSlots = 4096;
  // Verbatim text queued beyond this makes its writer wait.
  static constexpr size_t kVerbatimBound = size_t{4} << 20U;
  // Logged lines queued beyond this make their loggers wait.
  static constexpr size_t kEntryBound = size_t{4} << 20U;
  // A verbatim piece this large is written on its own, not copied.
  static constexpr size_t kDirectWrite = size_t{16} * 1024;

  std::vector<Item> queue_;  // slots [0, queued_) hold lines
  size_t queued_ = 0;
  size_t verbatimQueued_ = 0;  // verbatim bytes queued or being written
  size_t entryQueued_ = 0;     // logged lines queued or being written (entryCost)
  bool closed_ = false;
  bool finished_ = false;  // the writer thread has ended
  bool sleeping_ = false;
  bool writing_ = false;  // a thread writes to writer_ (the writer thread or a verbatim caller)
  std::thread thread_;    // last: starts after the fields it uses
};

using Outputs = std::vector<std::shared_ptr<Output>>;

class LoggerImpl final : public Logger {
 public:
  LoggerImpl() : outputs_(std::make_shared<const Outputs>()) {}
  ~LoggerImpl() override { Close(); }
  LoggerImpl(const LoggerImpl&) = delete;
  LoggerImpl& operator=(const LoggerImpl&) = delete;

  void AddOutput(std::shared_ptr<Writer> w, LogLevel threshold, int flags) override {
    std::lock_guard lock(changeMu_);
    auto cur = outputs();
    for (const auto& o : *cur) {
      if (o->writer() == w.get()) {
        return;
      }
    }
    auto next = std::make_shared<Outputs>(*cur);
    next->push_back(std::make_shared<Output>(std::move(w), threshold, flags));
    std::lock_guard readLock(readMu_);
    outputs_ = std::move(next);
  }

  void Close() override {
    std::shared_ptr<const Outputs> old;
    {
      std::lock_guard lock(changeMu_);
      auto empty = std::make_shared<const Outputs>();
      std::lock_guard readLock(readMu_);
      old = std::exchange(outputs_, std::move(empty));
    }
    for (const auto& o : *old) {
      o->closeAndDrain();
    }
  }

  std::shared_ptr<Writer> CreateSource(std::string name) override;
  std::shared_ptr<Writer> CreatePassthrough(std::shared_ptr<Writer> output) override;

  void Log(const LogContext& ctx, LogLevel level, std::string_view message) override {
    auto outs = outputs();
    if (outs->empty()) {
      return;
    }
    std::string sanitized;
    if (message.find_first_of("{}<>") != std::string_view::npos) {
      sanitized = sanitize(message);
      message = sanitized;
    }
    for (const auto& o : *outs) {
      if (o->accepts(level)) {
        o->push(level, Kind::Entry, message, ctx.UserID);
      }
    }
  }

  void SetAsDefaultLogger() override;

  Result<size_t> Write(std::string_view bytes) override {
    if (bytes.empty()) {
      return size_t{0};
    }
    std::string text = sanitize(bytes);
    auto outs = outputs();
    for (const auto& o : *outs) {
      o->push(LogLevel::Trace, Kind::Raw, text, {});
    }
    return bytes.size();
  }

 private:
  // The list is replaced as a whole; loggers take a snapshot of it.
  std::shared_ptr<const Outputs> outputs() {
    std::lock_guard lock(readMu_);
    return outputs_;
  }

  std::mutex changeMu_;  // serialises AddOutput and Close
  std::mutex readMu_;    // guards the outputs_ pointer itself
  std::shared_ptr<const Outputs> outputs_;
};

// A writer that feeds Logger::Write, optionally prefixing each write.
class LoggerWriter final : public Writer {
 public:
  LoggerWriter(Logger& l, std::string prefix) : logger_(l), prefix_(std::move(prefix)) {}
  kryvane::Error write(std::string_view bytes) override {
    if (prefix_.empty()) {
      (void)logger_.Write(bytes);
    } else {
      (void)logger_.Write(prefix_ + std::string(bytes));
    }
    return {};
  }

 private:
  Logger& logger_;
  std::string prefix_;
};

std::shared_ptr<Writer> LoggerImpl::CreateSource(std::string name) {
  return std::make_shared<LoggerWriter>(*this, "[" + name + "] ");
}

// Another program's output: whole lines, unchanged, into one output's
// queue; straight to the destination once that output is gone.
class Passthrough final : public Writer {
 public:
  Passthrough(std::shared_ptr<Output> out, std::shared_ptr<Writer> dest)
      : out_(std::move(out)),
        dest_(std::move(dest)),
        emit_([this](std::string_view a, std::string_view b) { emit(a, b); }) {}

  kryvane::Error write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    lines_.feed(bytes, emit_);
    return {};
  }

  kryvane::Error flush() override {
    std::lock_guard lock(mu_);
    lines_.finish(emit_);
    return {};
  }

 private:
  void emit(std::string_view head, std::string_view tail) {
    if (out_ != nullptr) {
      if (out_->writeVerbatim(head, tail)) {
        return;
      }
      // Closed: after what it still writes, in order.
      out_->waitFinished();
      out_.reset();
    }
    writeWhole(*dest_, head, tail);
  }

  std::mutex mu_;
  std::shared_ptr<Output> out_;  // null: write to dest_ directly
  std::shared_ptr<Writer> dest_;
  LineAssembler lines_;
  LineAssembler::Emit emit_;
};

std::shared_ptr<Writer> LoggerImpl::CreatePassthrough(std::shared_ptr<Writer> output) {
  std::shared_ptr<Output> target;
  for (const auto& o : *outputs()) {
    if (o->writer() == output.get()) {
      target = o;
    }
  }
  return std::make_shared<Passthrough>(std::move(target), std::move(output));
}

void LoggerImpl::SetAsDefaultLogger() { platform::setPlainLogDestination(std::make_shared<LoggerWriter>(*this, "")); }

}  // namespace

Logger& instance() {
  // Never destroyed: tasks may log while static objects are torn down;
  // the entry point calls Close() before the process ends.
  static Logger* const inst = new LoggerImpl();
  return *inst;
}

std::unique_ptr<Logger> newLogger() { return std::make_unique<LoggerImpl>(); }

}  // namespace kryvane::logger
