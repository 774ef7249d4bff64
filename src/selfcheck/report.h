// The self-check's report model: findings (Result), checks, and the report
// one run produces.
//
// A check is a plain function handed to the engine (engine.h); it returns
// findings made with OK, Warn, Fail and Skip and refined with At, WithDetails
// and WithFix. Results are values: every refinement returns a new copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"

namespace kryvane::selfcheck {

// "ok", "warn", "fail" or "skip".
using Status = std::string;
inline constexpr std::string_view StatusOK = "ok";
inline constexpr std::string_view StatusWarn = "warn";
inline constexpr std::string_view StatusFail = "fail";
inline constexpr std::string_view StatusSkip = "skip";

// A group of results ("config", "network", ...).
using Category = std::string;

// The known categories in report order.
extern const std::vector<std::string_view> Categories;

struct Result {
  std::string ID;
  std::string Category;
  std::string Status;
  std::string Title;
  std::string Message;
  std::string File;  // file or URL the finding points into
  int64_t Line = 0;  // 1-based; 0 when unknown
  std::string Key;
  std::vector<std::string> Details;
  std::string Fix;

  // A copy pointing at a place.
  [[nodiscard]] Result At(std::string file, int64_t line, std::string key) const;
  // A copy with `lines` appended to a new list of details.
  [[nodiscard]] Result WithDetails(const std::vector<std::string>& lines) const;
  template <typename... Lines>
  [[nodiscard]] Result WithDetails(const std::string& first, const Lines&... rest) const {
    return WithDetails(std::vector<std::string>{first, std::string(rest)...});
  }
  // A copy with the fix text; always formatted, also without arguments.
  template <typename... Args>
  [[nodiscard]] Result WithFix(fmt::format_string<Args...> format, Args&&... args) const {
    Result r = *this;
    r.Fix = fmt::format(format, std::forward<Args>(args)...);
    return r;
  }
  // A copy with this fix text, taken as it is.
  [[nodiscard]] Result WithFixText(std::string fix) const;

  friend bool operator==(const Result&, const Result&) = default;
};

// A finding whose message is `message` as it is.
Result newResult(std::string_view status, std::string id, std::string title, std::string message);

// OK, Warn, Fail, Skip: with arguments, the message is `format` filled with
// them; without, the message is taken as it is.
#define KRYVANE_SELFCHECK_CONSTRUCTOR(Name, status)                                                              \
  inline Result Name(std::string id, std::string title, std::string message) {                                   \
    return newResult(status, std::move(id), std::move(title), std::move(message));                               \
  }                                                                                                              \
  template <typename A, typename... Args>                                                                        \
  Result Name(std::string id, std::string title, fmt::format_string<A, Args...> format, A&& a, Args&&... args) { \
    return newResult(status, std::move(id), std::move(title),                                                    \
                     fmt::format(format, std::forward<A>(a), std::forward<Args>(args)...));                      \
  }
KRYVANE_SELFCHECK_CONSTRUCTOR(OK, StatusOK)
KRYVANE_SELFCHECK_CONSTRUCTOR(Warn, StatusWarn)
KRYVANE_SELFCHECK_CONSTRUCTOR(Fail, StatusFail)
KRYVANE_SELFCHECK_CONSTRUCTOR(Skip, StatusSkip)
#undef KRYVANE_SELFCHECK_CONSTRUCTOR

struct Check {
  std::string ID;
  std::string Category;  // empty: the part of ID before its first "."
  std::string Title;
  std::function<std::vector<Result>(const Context&)> Run;
};

struct Summary {
  int64_t OK = 0;
  int64_t Warn = 0;
  int64_t Fail = 0;
  int64_t Skip = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct Options {
  bool JSON = false;
  bool NoColor = false;
  bool Verbose = false;
  std::chrono::nanoseconds Timeout{0};  // per check; 0 or less: 5 seconds
};

struct Meta {
  std::string Component;
  std::string Version;
  std::string ConfigFile;
  std::string User;
};

inline constexpr std::string_view reportSchema = "kryvane-selfcheck/v1";

struct Report {
  std::string Schema{reportSchema};
  std::string Component;
  std::string Version;
  std::string ConfigFile;
  std::string User;
  std::string Host;
  std::chrono::system_clock::time_point StartedAt;
  int StartedAtOffsetSeconds = 0;  // the local zone's offset at StartedAt
  std::vector<Result> Checks;
  selfcheck::Summary Summary;
  int ExitCode = 0;

  // Appends the result and counts it when its status is one of the four.
  void add(Result r);
  // 2 with failures, else 1 with warnings, else 0.
  [[nodiscard]] int exitCode() const;
};

// The part of `id` before its first ".", or all of it.
std::string categoryFromID(std::string_view id);
// The index in Categories, or its length for an unknown category.
size_t categoryRank(std::string_view category);
// Completes a result a check returned with the check's ID, title and
// category where the result left them empty.
Result fill(Result r, const Check& c);

}  // namespace kryvane::selfcheck
