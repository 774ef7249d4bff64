// A temporary directory for a test, removed with everything in it when the
// object goes (platform::ScopedDir). Made readable by others so that servers
// whose workers run as another user can serve from it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/scopeddir.h"

namespace kryvane::testsupport {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  platform::ScopedDir dir_;
  std::filesystem::path path_;
};

// Writes `data` to `path`, creating parent directories.
void writeFile(const std::filesystem::path& path, std::string_view data);
std::string readFile(const std::filesystem::path& path);

// Copies `program` and every .dll in `dllDir` into `dir`, which exists: a
// Windows program with the libraries it loads beside it. The copy's path.
std::filesystem::path copyProgramWithDlls(const std::filesystem::path& program, const std::filesystem::path& dllDir,
                                          const std::filesystem::path& dir);

}  // namespace kryvane::testsupport
