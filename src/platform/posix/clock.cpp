#include "platform/clock.h"

#include <ctime>

namespace kryvane::platform {

LocalTime localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; keep whole seconds at or below t.
  if (std::chrono::system_clock::from_time_t(secs) > t) {
    --secs;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return LocalTime{
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tm.tm_gmtoff)};
}

}  // namespace kryvane::platform
