// A temporary directory for a test, removed with everything in it when the
// object goes. Made readable by others so that servers whose workers run as
// another user can serve from it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kryvane::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `data` to `path`, creating parent directories.
void writeFile(const std::filesystem::path& path, std::string_view data);
std::string readFile(const std::filesystem::path& path);

}  // namespace kryvane::testsupport
