// The text of one log line, apart from the queues and threads that carry
// it: the JSON line of a logged message, its RFC 3339 timestamp, the
// escaping of its fields, and the date/time prefix of AddOutput's flags.
// Internal to the logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace kryvane::logger {

// The sanitising step alone: "{{"→"{[", "}}"→"]}", "<"→"(", ">"→")".
std::string sanitize(std::string_view message);

// One JSON line (with its line end) as a logged message becomes, written
// at `t` with no user.
std::string entryLine(LogLevel level, std::string_view message, std::chrono::system_clock::time_point t);

}  // namespace kryvane::logger

namespace kryvane::logger::detail {

// Appends `s` escaped as the inside of a JSON string, lower-cased when
// `lower` is set (the message is; the user's ID is kept as it is).
void appendJSONText(std::string& out, std::string_view s, bool lower);

// Appends an RFC 3339 local time with up to nine fraction digits. The
// date-time part is cached per second: the time-zone look-up is the cost.
class TimestampFormatter {
 public:
  void append(std::string& out, std::chrono::system_clock::time_point t);

 private:
  int64_t cachedSecond_ = 0;
  std::string secondText_;
  std::string zoneText_;
};

// Appends the JSON line of a logged message, its line end included:
//   {"id":0,"ts":"<t>","log_level":"<level>","data":"<message>","context":{"user_id":"<userID>"}}
// `message` is already sanitised; it is lower-cased here, `userID` is not.
void appendEntry(std::string& out, TimestampFormatter& ts, std::chrono::system_clock::time_point t, LogLevel level,
                 std::string_view message, std::string_view userID);

// Appends the line prefix that `flags` (Ldate, Ltime) ask for, taken from
// `t` in local time; nothing without either.
void appendPrefix(std::string& out, int flags, std::chrono::system_clock::time_point t);

}  // namespace kryvane::logger::detail
