// Windows-only behaviour of whole-file replacement: the read-only attribute
// stands for the write bits.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "platform/files.h"

namespace kryvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsFiles, ReadOnlyAttributeStandsForTheWriteBits) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("files-ro-" + std::to_string(rd()));
  ASSERT_TRUE(fs::create_directory(dir));
  const std::string ro = (dir / "ro.toml").string();
  const std::string rw = (dir / "rw.toml").string();

  ASSERT_FALSE(writeFileAtomic(rw, "a", 0644));
  EXPECT_EQ(*fileMode(rw), 0666u);
  ASSERT_FALSE(writeFileAtomic(ro, "a", 0444));
  EXPECT_EQ(*fileMode(ro), 0444u);

  // A read-only file is still replaced, and stays read-only.
  ASSERT_FALSE(writeFileAtomic(ro, "b", 0644));
  EXPECT_EQ(*readFile(ro), "b");
  EXPECT_EQ(*fileMode(ro), 0444u);

  fs::permissions(dir / "ro.toml", fs::perms::owner_write, fs::perm_options::add);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kryvane::platform
