// The local time of day, with the zone's offset, as the logs and reports
// print it.
#pragma once

#include <chrono>

namespace kryvane::platform {

// Broken-down local time with the zone's offset east of UTC.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int utcOffsetSeconds = 0;
};
LocalTime localTime(std::chrono::system_clock::time_point t);

}  // namespace kryvane::platform
