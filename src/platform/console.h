// Standard streams and files as Writers, and the platform's plain line
// logger (lines prefixed with the local date and time, to standard error).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/writer.h"

namespace kryvane::platform {

// Process-wide writers for the standard streams; each call returns the same
// object, so they can be compared by identity.
const std::shared_ptr<Writer>& standardOutput();
const std::shared_ptr<Writer>& standardError();

// Opens `path` for writing (created with `permIfNew` when missing), either
// emptied or appended to.
enum class OpenMode { Truncate, Append };
Result<std::shared_ptr<Writer>> openFileWriter(const std::string& path, OpenMode mode, uint32_t permIfNew = 0644);

// Broken-down local time with the zone's offset east of UTC.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int utcOffsetSeconds = 0;
};
LocalTime localTime(std::chrono::system_clock::time_point t);

// The plain line logger: writes "YYYY/MM/DD HH:MM:SS <line>\n" to its
// destination, standard error unless redirected.
void plainLog(std::string_view line);
// Redirects plain lines (nullptr: back to standard error). The writer gets
// the prefixed line.
void setPlainLogDestination(std::shared_ptr<Writer> w);

}  // namespace kryvane::platform
