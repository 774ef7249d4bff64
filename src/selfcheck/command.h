// Running a system program for a probe, with a fixed environment, and the
// kinds of file system objects a probe can expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kryvane::selfcheck {

struct Command {
  std::string Stdout;
  std::string Stderr;
  // 0 on success, the exit status after a failure status, -1 when the
  // program did not run or ended otherwise.
  int ExitCode = 0;
  Error Err;

  // Both outputs trimmed, joined by a line feed, trimmed again.
  [[nodiscard]] std::string Output() const;
  // Whether Err says the program was not found.
  [[nodiscard]] bool NotFound() const;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Command Run(const Context& ctx, const std::string& asUser, const std::string& name,
                      const std::vector<std::string>& args) const = 0;
};

// The fixed program search path and environment of the default runner.
inline constexpr std::string_view runnerPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Runs programs from runnerPath with only PATH, LANG=C and LC_ALL=C set,
// as the current account only.
class ExecRunner final : public Runner {
 public:
  Command Run(const Context& ctx, const std::string& asUser, const std::string& name,
              const std::vector<std::string>& args) const override;
};
const Runner& DefaultRunner();

// A kind of file system object; 0 means any.
struct Kind {
  uint8_t value = 0;
  [[nodiscard]] std::string_view String() const;
  friend bool operator==(Kind, Kind) = default;
};
inline constexpr Kind KindAny{0};
inline constexpr Kind KindFile{1};
inline constexpr Kind KindDir{2};
inline constexpr Kind KindSocket{3};

}  // namespace kryvane::selfcheck
