// Access checks of paths: whether the account running the check can read,
// write, enter or execute a file or directory, tested with probes that
// leave nothing behind (probe files vanish as they close; files are opened
// without being created or truncated).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/checkprobes.h"
#include "selfcheck/command.h"
#include "selfcheck/report.h"

namespace kryvane::selfcheck {

// The accesses a path needs: a set of bits.
using Access = uint8_t;
inline constexpr Access AccessRead = 1;
inline constexpr Access AccessWrite = 2;
inline constexpr Access AccessExec = 4;  // execute a file, enter a directory

struct PathSpec {
  std::string Key;   // what the path is ("config dir"); with the path, the title
  std::string Path;  // expected to be absolute
  Access Need = 0;
  selfcheck::Kind Kind = KindAny;
  bool Optional = false;  // missing: "skip", not "fail"
  bool Creates = false;   // the service creates it; its directory must let one
  std::string MissingNote;
};

// Opens for reading (a directory: also reads one entry name).
Error tryRead(const std::string& path, bool isDir);
// Opens the existing file for writing without creating or truncating it.
Error tryOpenWrite(const std::string& path);
// Creates and at once loses an exclusive owner-only probe file
// ".kryvane-selfcheck-<random base 36>" in `dir`.
Error tryCreate(const std::string& dir);
// Opens the existing file with only the right to execute it.
Error tryExec(const std::string& path);
bool kindMatchesDirect(platform::PathKind kind, Kind want);

// One "files.access" finding per path, as the account `user` sees it. An
// account without the service's rights gets a "skip" with a hint where a
// permission error stops it.
class PathChecker {
 public:
  PathChecker(std::string user, bool asService);
  [[nodiscard]] Result checkPathDirect(const PathSpec& spec) const;
  [[nodiscard]] std::vector<Result> checkPathsDirect(const std::vector<PathSpec>& specs) const;
  [[nodiscard]] Result missingDirect(const PathSpec& spec) const;

 private:
  [[nodiscard]] Result failed(const PathSpec& spec, const Error& err, const std::string& message) const;
  std::string user_;
  bool asService_;
};

}  // namespace kryvane::selfcheck
