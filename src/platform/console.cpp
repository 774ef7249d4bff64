// The plain line logger, the same on every system: the local time comes
// from the backend's localTime.
#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/console.h"

namespace kryvane::platform {

namespace {

std::mutex plainMu;
std::shared_ptr<Writer> plainDest;  // guarded by plainMu

}  // namespace

void plainLog(std::string_view line) {
  LocalTime lt = localTime(std::chrono::system_clock::now());
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                lt.second);
  std::string text(prefix);
  text.append(line);
  if (text.empty() || text.back() != '\n') {
    text.push_back('\n');
  }
  std::shared_ptr<Writer> dest;
  {
    std::lock_guard lock(plainMu);
    dest = plainDest;
  }
  (void)(dest ? dest : standardError())->write(text);
}

void setPlainLogDestination(std::shared_ptr<Writer> w) {
  std::lock_guard lock(plainMu);
  plainDest = std::move(w);
}

}  // namespace kryvane::platform
