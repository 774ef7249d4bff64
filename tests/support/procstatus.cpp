/*
 * Scans the status file line by line; a file that does not open yields no lines and so ends in -1.
 */
#include "support/procstatus.h"

#include <cstdlib>
#include <fstream>

namespace kryvane::testsupport {

long procStatusKB(const std::string& key, int pid) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // With the colon included, a key cannot match a longer field name.
    if (line.rfind(key + ":", 0) == 0) {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace kryvane::testsupport
