// The system log for messages about the service itself, and the
// registration of its source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kryvane::platform {

// One open event source. Safe to use from several threads.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual Error info(uint32_t id, std::string_view msg) = 0;
  virtual Error warning(uint32_t id, std::string_view msg) = 0;
  virtual Error error(uint32_t id, std::string_view msg) = 0;
};

// Opens the log under the source name `source`. Windows: the Application
// event log (RegisterEventSourceW; ReportEventW with the text as the one
// insertion string). Linux: syslog, facility daemon, with `source` as the
// identifier and the process id; the socket is /dev/log, or
// KRYVANE_SYSLOG_SOCKET when set. A message that cannot reach syslog goes
// to standard error (which a service manager keeps) rather than nowhere.
Result<std::unique_ptr<EventLog>> openEventLog(const std::string& source);

// Registers `source` for the log. Windows: the registry key
// SYSTEM\CurrentControlSet\Services\EventLog\Application\<source> with
// CustomSource 1, EventMessageFile %SystemRoot%\System32\EventCreate.exe
// and TypesSupported 7; a key that already exists is an error
// ("...\<source> registry key already exists") and is left alone. Linux:
// syslog needs no registration; nothing to do.
Error installEventSource(const std::string& source);
// Removes what installEventSource made.
Error removeEventSource(const std::string& source);

}  // namespace kryvane::platform
