#include "platform/scopeddir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/tempfile.h"
#include "support/tempdir.h"

namespace kryvane::platform {
namespace {

namespace fs = std::filesystem;

std::string newDir(const testsupport::TempDir& parent) {
  auto made = createTempDir(parent.path().string(), "scoped-*");
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? *made : std::string();
}

TEST(ScopedDir, GoesWithItsLastOwnerAndEverythingInside) {
  testsupport::TempDir parent;
  std::string path = newDir(parent);
  testsupport::writeFile(fs::path(path) / "a" / "b" / "file", "x");
  {
    ScopedDir first(path);
    ScopedDir second(std::move(first));
    // What a move leaves behind is the point here.
    EXPECT_TRUE(first.path().empty());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(second.path(), path);
    ScopedDir third;
    third = std::move(second);
    EXPECT_TRUE(fs::exists(path)) << "a move removes nothing";
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(parent.path()));
}

TEST(ScopedDir, AssigningRemovesWhatItHeldBefore) {
  testsupport::TempDir parent;
  std::string a = newDir(parent);
  std::string b = newDir(parent);
  ScopedDir dir(a);
  dir = ScopedDir(b);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
}

TEST(ScopedDir, RemovingTwiceOrAGoneFolderIsNoError) {
  testsupport::TempDir parent;
  std::string path = newDir(parent);
  ScopedDir dir(path);
  fs::remove(path);
  EXPECT_FALSE(dir.remove());
  EXPECT_FALSE(dir.remove());
  EXPECT_TRUE(dir.path().empty());
}

// Windows refuses to delete a file that is open without delete sharing (as
// a program that has just ended may still hold its own image): the removal
// waits that out. Elsewhere the file goes at once.
TEST(ScopedDir, ARemovalWaitsOutAFileStillOpenForAMoment) {
  testsupport::TempDir parent;
  std::string path = newDir(parent);
  auto held = std::make_unique<std::ofstream>(fs::path(path) / "busy", std::ios::binary);
  *held << "in use";
  std::thread closer([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.reset();
  });
  ScopedDir dir(path);
  Error err = dir.remove();
  closer.join();
  EXPECT_FALSE(err) << err;
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace kryvane::platform
