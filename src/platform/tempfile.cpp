// The names of temporary files and directories, the same on every system
// but for the separators (paths.h).
#include "platform/tempfile.h"

#include <array>
#include <cstdint>

#include "platform/paths.h"
#include "platform/random.h"
#include "platform/tempname.h"

namespace kryvane::platform::detail {

// A separator would let a pattern such as "../x-*" lead out of the chosen directory.
Error checkTempPattern(std::string_view pattern) {
  if (pattern.find_first_of(pathSeparators()) != std::string_view::npos) {
    return Error("pattern contains path separator");
  }
  return {};
}

// The number comes from the system's secure generator, so a name cannot be
// foretold and planted ahead.
Result<std::string> randomTempName(std::string_view pattern) {
  std::array<uint8_t, 4> b{};
  if (Error e = randomBytes(b)) {
    return e;
  }
  // Each byte is widened before its shift, so the top one cannot overflow a signed int. The number
  // runs from 0 to 4294967295.
  const uint32_t n = uint32_t{b[0]} | (uint32_t{b[1]} << 8U) | (uint32_t{b[2]} << 16U) | (uint32_t{b[3]} << 24U);
  std::string number = std::to_string(n);
  // Only the last star is replaced: with 7 as the number, "a*b*" becomes "a*b7", and "ab" becomes
  // "ab7".
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) {
    return std::string(pattern) + number;
  }
  return std::string(pattern.substr(0, star)) + number + std::string(pattern.substr(star + 1));
}

std::string joinTempDir(const std::string& dir, const std::string& name) {
  std::string base = dir.empty() ? systemTempDir() : dir;
  // Both "/tmp" and "/tmp/" give "/tmp/x" for the name "x".
  if (!base.empty() && pathSeparators().find(base.back()) == std::string_view::npos) {
    base += preferredSeparator();
  }
  return base + name;
}

// The callback does the creating and reports how it went. Created ends the search with the path,
// and Failed returns the callback's own error as it stands, so the callback must put the context
// into it.
Result<std::string> createUnique(const std::string& dir, std::string_view pattern, std::string_view op,
                                 const std::function<Attempt(const std::string& path, Error& err)>& tryCreate) {
  const std::string what = std::string(op) + " " + std::string(pattern);
  if (Error e = checkTempPattern(pattern)) {
    return e.wrap(what);
  }
  for (int i = 0; i < maxTempNameAttempts; ++i) {
    auto name = randomTempName(pattern);
    if (!name) {
      return name.error().wrap(what);
    }
    std::string path = joinTempDir(dir, *name);
    Error err;
    switch (tryCreate(path, err)) {
      case Attempt::Created: return path;
      case Attempt::Failed: return err;
      // This break leaves only the switch; the loop goes on with a fresh random name until
      // maxTempNameAttempts is used up.
      case Attempt::Clash: break;
    }
  }
  return Error(std::string(op) + " " + joinTempDir(dir, std::string(pattern)) + ": too many name clashes");
}

}  // namespace kryvane::platform::detail
