// The process-wide leveled logger.
//
// Every message becomes one compact JSON line on each output whose threshold
// it reaches:
//   {"id":0,"ts":"<RFC 3339 local>","log_level":"Info","data":"<message>","context":{"user_id":""}}
// The message is sanitised ("{{"→"{[", "}}"→"]}", "<"→"(", ">"→")") and
// lower-cased. Logging does not wait on I/O: each output has one writer
// thread fed by a queue. Only an output that has fallen a few MiB behind
// makes its loggers wait until it has written some, so a flood of lines
// is slowed to the output's speed instead of filling memory. Close()
// returns when every line logged before it has been written; lines logged
// after it are dropped.
//
// Use the free functions: logger::Info("downloading {}", url).
#pragma once

#include <fmt/format.h>

#include <chrono>

#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/writer.h"

namespace kryvane::logger {

// Any int is a valid level; only these five have names.
enum class LogLevel : int { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4 };

// The level's name ("Info"), empty for a value outside the table.
std::string_view levelName(LogLevel level);

// On whose behalf a message is logged; empty for every message of this program.
struct LogContext {
  std::string UserID;
};

// Line prefix flags of AddOutput (the program passes none).
inline constexpr int Ldate = 1;  // 2009/01/23
inline constexpr int Ltime = 2;  // 01:23:23

class Logger {
 public:
  virtual ~Logger() = default;

  // Adds an output unless one with the same writer is present already.
  virtual void AddOutput(std::shared_ptr<kryvane::Writer> w, LogLevel threshold, int flags) = 0;
  // Removes all outputs and waits until every line logged before is written.
  virtual void Close() = 0;
  // A writer whose lines go into this logger through Write, prefixed "[name] ".
  virtual std::shared_ptr<kryvane::Writer> CreateSource(std::string name) = 0;
  // A writer for another program's output (a child's standard output): its
  // bytes go to this logger's output bound to `output` as whole lines and
  // unchanged (no JSON, no sanitising), queued in order with the lines
  // logged meanwhile. Lines are kept whole as LineAssembler does; flush()
  // ends an unfinished last line. A write waits only while that output has
  // more than a few MiB of such text queued, so a fast writer is slowed to
  // the speed of the output instead of filling memory. Without such an
  // output (none added, or closed), the lines go straight to `output`.
  virtual std::shared_ptr<kryvane::Writer> CreatePassthrough(std::shared_ptr<kryvane::Writer> output) = 0;
  // Formats nothing: `message` is the formatted text.
  virtual void Log(const LogContext& ctx, LogLevel level, std::string_view message) = 0;
  // Makes this logger the destination of the platform's plain line logger.
  virtual void SetAsDefaultLogger() = 0;
  // The byte-writer road: sanitised text to every output, as it is (not
  // JSON, not lower-cased), with a newline added when missing.
  virtual Result<size_t> Write(std::string_view bytes) = 0;

  // Formats into a buffer on the stack (heap only past its inline size),
  // then logs. Not a per-thread buffer: MinGW runs the destructors of
  // thread_local objects after their storage is freed, so a thread that
  // logged would corrupt the heap as it ends.
  template <typename... Args>
  void Logf(const LogContext& ctx, LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), format, std::forward<Args>(args)...);
    Log(ctx, level, std::string_view(buf.data(), buf.size()));
  }

#define KRYVANE_LOGGER_LEVEL(Name)                                                                    \
  template <typename... Args>                                                                         \
  void Name(fmt::format_string<Args...> format, Args&&... args) {                                     \
    Logf(LogContext{}, LogLevel::Name, format, std::forward<Args>(args)...);                          \
  }                                                                                                   \
  template <typename... Args>                                                                         \
  void Name##WithContext(const LogContext& ctx, fmt::format_string<Args...> format, Args&&... args) { \
    Logf(ctx, LogLevel::Name, format, std::forward<Args>(args)...);                                   \
  }
  KRYVANE_LOGGER_LEVEL(Trace)
  KRYVANE_LOGGER_LEVEL(Debug)
  KRYVANE_LOGGER_LEVEL(Info)
  KRYVANE_LOGGER_LEVEL(Warning)
  KRYVANE_LOGGER_LEVEL(Error)
#undef KRYVANE_LOGGER_LEVEL
};

// The process-wide instance, created on first use with no outputs.
Logger& instance();

// A separate logger with the same behaviour (for tests and benchmarks).
std::unique_ptr<Logger> newLogger();

#define KRYVANE_LOGGER_FREE(Name)                                                       \
  template <typename... Args>                                                           \
  void Name(fmt::format_string<Args...> format, Args&&... args) {                       \
    instance().Logf(LogContext{}, LogLevel::Name, format, std::forward<Args>(args)...); \
  }
KRYVANE_LOGGER_FREE(Trace)
KRYVANE_LOGGER_FREE(Debug)
KRYVANE_LOGGER_FREE(Info)
KRYVANE_LOGGER_FREE(Warning)
KRYVANE_LOGGER_FREE(Error)
#undef KRYVANE_LOGGER_FREE

}  // namespace kryvane::logger
