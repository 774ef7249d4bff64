#include "platform/clock.h"

#include <ctime>
#include <mutex>

namespace kryvane::platform {

namespace {
std::mutex tzMu;
}

LocalTime localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(secs) > t) {
    --secs;
  }
  std::tm tm{};
  __time64_t s64 = secs;
  {
    // The runtime takes the zone from TZ when set, from the system's zone
    // (GetTimeZoneInformation) otherwise; _tzset picks up a changed TZ.
    std::lock_guard lock(tzMu);
    ::_tzset();
    if (::_localtime64_s(&tm, &s64) != 0) {
      ::_gmtime64_s(&tm, &s64);
    }
  }
  std::tm copy = tm;
  __time64_t asUTC = ::_mkgmtime64(&copy);
  return LocalTime{
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(asUTC - s64)};
}

}  // namespace kryvane::platform
