#include "tempdir.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kryvane::testsupport {

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() / ("kryvane-test-" + std::to_string(gen() % 1000000000ULL));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      std::filesystem::permissions(p, std::filesystem::perms(0755), ec);
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  // On Windows a just-ended child's files and working directory stay in use
  // for a moment after its end is signalled: try again for a while.
  std::error_code ec;
  for (int tries = 0; tries < 40; ++tries) {
    std::filesystem::remove_all(path_, ec);
    if (!ec) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::filesystem::path copyProgramWithDlls(const std::filesystem::path& program, const std::filesystem::path& dllDir,
                                          const std::filesystem::path& dir) {
  std::filesystem::path copy = dir / program.filename();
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
  if (!f) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace kryvane::testsupport
