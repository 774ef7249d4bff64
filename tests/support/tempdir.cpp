/*
 * Makes temporary directories for tests and fills and reads the files in them. TempDir gives the
 * new directory to a ScopedDir, which owns its removal, and keeps the path beside it for callers.
 * Failures to create or write throw, while reading does not report any.
 */
#include "support/tempdir.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/tempfile.h"

namespace kryvane::testsupport {

TempDir::TempDir() {
  auto made = platform::createTempDir("", "kryvane-test-*");
  if (!made.ok()) {
    throw std::runtime_error("cannot create a temporary directory: " + made.error().text());
  }
  dir_ = platform::ScopedDir(*made);
  path_ = *made;
  // Octal 0755 lets other users list and enter the directory but not write to it.
  std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

std::filesystem::path copyProgramWithDlls(const std::filesystem::path& program, const std::filesystem::path& dllDir,
                                          const std::filesystem::path& dir) {
  std::filesystem::path copy = dir / program.filename();
  // copy_file without options throws when the target exists, so `dir` must not hold these names
  // yet.
  std::filesystem::copy_file(program, copy);
  for (const auto& e : std::filesystem::directory_iterator(dllDir)) {
    if (e.path().extension() == ".dll") {
      std::filesystem::copy_file(e.path(), dir / e.path().filename());
    }
  }
  return copy;
}

void writeFile(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // A failed open leaves the stream failed as well, so this check covers both.
  if (!f) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// A file that cannot be opened reads as empty, which lets callers poll for one that is not written
// yet.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace kryvane::testsupport
