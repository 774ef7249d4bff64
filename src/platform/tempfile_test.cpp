/*
 * Exercises temporary files and directories on the real file system. Each test works below its own
 * scratch directory or with paths that must fail, so nothing is shared between them. One follows a
 * file from creation through writing and closing to removal, one redirects the system's default
 * directory through the environment, and one checks the refusals.
 */
#include "platform/tempfile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/buildtarget.h"
#include "platform/files.h"
#include "support/scopedenv.h"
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
  // Something must stand where the star was, since the name has to be longer than the pattern's
  // fixed parts together.
  EXPECT_GT(name.size(), std::string("vmc-script-.ps1").size());
  auto mode = fileMode(a->path());
  ASSERT_TRUE(mode.ok()) << mode.error();
  if (!builtForWindows) {
    EXPECT_EQ(*mode & 0777U, 0600U);  // Windows has no permission bits: the folder's ACL applies
  }

  // The order matters: the content is read back only after the close, and the refused "more" must
  // not appear in it.
  ASSERT_FALSE(a->write("Write-Output ok\n"));
  ASSERT_FALSE(a->syncAndClose());
  EXPECT_TRUE(a->write("more")) << "closed";
  EXPECT_EQ(testsupport::readFile(a->path()), "Write-Output ok\n");
  ASSERT_FALSE(removeFile(a->path()));
  EXPECT_FALSE(fs::exists(a->path()));
  EXPECT_FALSE(removeFile(a->path())) << "already gone is fine";
}

// TMPDIR on Linux; TMP, which GetTempPath reads first, on Windows.
TEST(TempFile, DefaultDirectoryIsTheSystemTempVariable) {
  testsupport::TempDir dir;
  const std::string var = builtForWindows ? "TMP" : "TMPDIR";
  testsupport::ScopedEnv env(var, dir.path().string());
  // fs::equivalent asks whether two paths lead to the same directory, so a different spelling or a
  // link on the way does no harm.
  EXPECT_TRUE(fs::equivalent(systemTempDir(), dir.path())) << systemTempDir();
  auto f = createTempFile("", "x-*");
  auto d = createTempDir("", "kryvane-vmc*");
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_TRUE(fs::equivalent(fs::path(f->path()).parent_path(), dir.path())) << f->path();
  EXPECT_TRUE(fs::equivalent(fs::path(*d).parent_path(), dir.path())) << *d;
  EXPECT_TRUE(fs::is_directory(*d));
  EXPECT_TRUE(fs::path(*d).filename().string().starts_with("kryvane-vmc"));
}

TEST(TempFile, RefusesSeparatorsAndMissingDirectories) {
  // The empty directory means the system's own, which exists, so the pattern alone is the reason
  // for refusal.
  EXPECT_TRUE(createTempFile("", "../x-*").error());
  EXPECT_TRUE(createTempDir("", "a/b*").error());
  if (builtForWindows) {
    EXPECT_FALSE(createTempFile("", "a\\b*").ok()) << "a backslash separates on Windows";
  }
  // A missing parent has to come back as a not-exist error that names the directory, and not be
  // taken for a name clash.
  auto missing = createTempFile("/no/such/dir", "x-*");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(errNotExist())) << missing.error();
  EXPECT_NE(missing.error().text().find("/no/such/dir"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace kryvane::platform
