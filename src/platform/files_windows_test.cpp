// Windows-only behaviour of whole-file replacement: the read-only attribute
// stands for the write bits.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <windows.h>

#include "platform/files.h"
#include "platform/mappedfile.h"

namespace kryvane::platform {
namespace {

namespace fs = std::filesystem;

// A pipe or a device where a file is expected is refused as it is opened.
TEST(WindowsFiles, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  std::random_device rd;
  const std::string pipe = R"(\\.\pipe\kryvane-files-test-)" + std::to_string(rd());
  HANDLE server =
      ::CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
  for (const std::string& p : {pipe, std::string("NUL"), std::string("CONIN$")}) {
    auto whole = readFile(p);
    auto tail = readFileTail(p, 100, nullptr);
    auto mapped = MappedFile::open(p);
    ASSERT_FALSE(whole.ok()) << p;
    ASSERT_FALSE(tail.ok()) << p;
    ASSERT_FALSE(mapped.ok()) << p;
    if (p == pipe) {  // the others may fail to open at all, which is as good
      EXPECT_EQ(whole.error().text(), "open " + p + ": is not a regular file");
      EXPECT_TRUE(whole.error().is(errNotRegular()));
    }
  }
  ::CloseHandle(server);
}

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
