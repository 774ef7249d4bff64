#include "platform/tempfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/tempdir.h"

namespace kryvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(TempFile, NamedAfterThePatternPrivateAndExclusive) {
  testsupport::TempDir dir;
  auto a = createTempFile(dir.path().string(), "vmc-script-*.ps1");
  auto b = createTempFile(dir.path().string(), "vmc-script-*.ps1");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE(a->path(), b->path());
  std::string name = fs::path(a->path()).filename().string();
  EXPECT_TRUE(name.starts_with("vmc-script-") && name.ends_with(".ps1")) << name;
  EXPECT_GT(name.size(), std::string("vmc-script-.ps1").size());
  struct stat st {};
  ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777U, 0600U);

  ASSERT_FALSE(a->write("Write-Output ok\n"));
  ASSERT_FALSE(a->syncAndClose());
  EXPECT_TRUE(a->write("more")) << "closed";
  EXPECT_EQ(testsupport::readFile(a->path()), "Write-Output ok\n");
  ASSERT_FALSE(removeFile(a->path()));
  EXPECT_FALSE(fs::exists(a->path()));
  EXPECT_FALSE(removeFile(a->path())) << "already gone is fine";
}

TEST(TempFile, DefaultDirectoryIsTmpdir) {
  testsupport::TempDir dir;
  std::string old = systemTempDir();
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(systemTempDir(), dir.path().string());
  auto f = createTempFile("", "x-*");
  auto d = createTempDir("", "kryvane-vmc*");
  ::setenv("TMPDIR", old.c_str(), 1);
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(fs::path(f->path()).parent_path(), dir.path());
  EXPECT_EQ(fs::path(*d).parent_path(), dir.path());
  EXPECT_TRUE(fs::is_directory(*d));
  EXPECT_TRUE(fs::path(*d).filename().string().starts_with("kryvane-vmc"));
}

TEST(TempFile, RefusesSeparatorsAndMissingDirectories) {
  EXPECT_TRUE(createTempFile("", "../x-*").error());
  EXPECT_TRUE(createTempDir("", "a/b*").error());
  auto missing = createTempFile("/no/such/dir", "x-*");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("no such file"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace kryvane::platform
