/*
 * Checks the private directory functions and removeTree on the real file system, inside folders
 * made by testsupport::TempDir. The PrivateDir tests cover fresh names, POSIX modes, the access
 * list text and the root folder; the RemoveTree tests build a tree and check what goes and what
 * stays. An Error is true when it holds a failure, so ASSERT_FALSE around a call demands success.
 */
#include "platform/privatedir.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>

#include "platform/buildtarget.h"
#include "platform/files.h"
#include "support/links.h"
#include "support/tempdir.h"

namespace kryvane::platform {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p, std::ios::binary) << text; }

TEST(PrivateDir, FreshExclusiveDirectoriesWithTheirOwnAccessList) {
  testsupport::TempDir parent;
  auto a = createPrivateDir(parent.path().string(), "kryvane-vmc*");
  auto b = createPrivateDir(parent.path().string(), "kryvane-vmc*");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fs::path(*a).parent_path(), parent.path());
  EXPECT_TRUE(fs::path(*a).filename().string().starts_with("kryvane-vmc"));
  ASSERT_FALSE(createPrivateSubdir((fs::path(*a) / "bin").string()));
  EXPECT_TRUE(createPrivateSubdir((fs::path(*a) / "bin").string())) << "an existing entry is never used";
  if (!builtForWindows) {
    auto mode = fileMode(*a);
    ASSERT_TRUE(mode.ok()) << mode.error();
    // The mask keeps the permission, setuid, setgid and sticky bits, so a stray special bit fails
    // the test too.
    EXPECT_EQ(*mode & 07777U, 0755U);
    EXPECT_EQ(*fileMode((fs::path(*a) / "bin").string()) & 07777U, 0755U);
  }
  EXPECT_FALSE(createPrivateDir((parent.path() / "missing").string(), "x*").ok()) << "no parent, no directory";
}

// Wine neither keeps nor enforces ACLs: the descriptor is proved as the
// code hands it to CreateDirectoryW (see the platform README).
TEST(PrivateDir, TheAccessListIsProtectedAndNamesOnlySystemAdministratorsAndTheRunningAccount) {
  auto sddl = privateDirSDDL();
  ASSERT_TRUE(sddl.ok()) << sddl.error();
  if (!builtForWindows) {
    EXPECT_EQ(*sddl, "");
    return;
  }
  // FullMatch covers the whole string, so an extra entry or a lost P (protected) flag fails. The
  // optional last entry is the running account's, absent when that account is SYSTEM.
  EXPECT_TRUE(RE2::FullMatch(*sddl, R"(D:P\(A;OICI;FA;;;SY\)\(A;OICI;FA;;;BA\)(\(A;OICI;FA;;;S-1-5-21(-\d+)+\))?)"))
      << *sddl;
}

TEST(PrivateDir, TheRootIsNeverTheWindowsFolder) {
  std::string root = privateTempRoot();
  ASSERT_FALSE(root.empty());
  const char* systemRoot = std::getenv("SystemRoot");  // NOLINT(concurrency-mt-unsafe)
  if (systemRoot != nullptr) {
    std::error_code ec;
    // With an error_code, equivalent returns false on failure instead of throwing out of the test.
    EXPECT_FALSE(fs::equivalent(root, systemRoot, ec)) << root;
  }
}

TEST(RemoveTree, RemovesEverythingBelowAndAMissingTreeIsNoError) {
  testsupport::TempDir dir;
  fs::path top = dir.path() / "top";
  fs::create_directories(top / "a" / "b" / "c");
  touch(top / "f");
  touch(top / "a" / "b" / "g");
  // On Windows this sets the read-only attribute, which makes a plain delete fail; on POSIX the
  // folder's permissions decide.
  fs::permissions(top / "a" / "b" / "g", fs::perms::owner_read);  // read-only files go too
  ASSERT_FALSE(removeTree(top.string()));
  EXPECT_FALSE(fs::exists(top));
  EXPECT_FALSE(removeTree(top.string())) << "already gone";
}

// A link inside the tree is removed itself: what it points at stays whole.
TEST(RemoveTree, LinksAreRemovedNeverFollowed) {
  testsupport::TempDir dir;
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "deep");
  touch(outside / "keep");
  touch(outside / "deep" / "keep");
  fs::path top = dir.path() / "top";
  fs::create_directories(top / "sub");
  std::string why = testsupport::makeSymlink(outside.string(), (top / "sub" / "dirlink").string(), true);
  if (!why.empty() && builtForWindows) {
    GTEST_SKIP() << "this Wine makes no directory symbolic link: " << why;
  }
  // Only Windows may skip for want of links; elsewhere a link that cannot be made fails the test.
  ASSERT_EQ(why, "");
  ASSERT_EQ(testsupport::makeSymlink((outside / "keep").string(), (top / "filelink").string(), false), "");
  if (!fs::exists(top / "sub" / "dirlink" / "keep") && builtForWindows) {
    GTEST_SKIP() << "CreateSymbolicLinkW succeeds under this Wine, but no link leads anywhere";
  }
  // Without this, a link that led nowhere would let the checks on the outside folder pass and
  // prove nothing.
  ASSERT_TRUE(fs::exists(top / "sub" / "dirlink" / "keep")) << "the link leads outside";

  ASSERT_FALSE(removeTree(top.string()));
  EXPECT_FALSE(fs::exists(top));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(outside / "deep" / "keep"));

  // The tree's root itself a link: the link goes, not its target.
  ASSERT_EQ(testsupport::makeSymlink(outside.string(), (dir.path() / "rootlink").string(), true), "");
  ASSERT_FALSE(removeTree((dir.path() / "rootlink").string()));
  // symlink_status looks at the link itself, where exists on the path would follow it, so a link
  // left behind is seen whatever became of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "rootlink")));
  EXPECT_TRUE(fs::exists(outside / "deep" / "keep"));
}

TEST(RemoveTree, ATreeDeeperThanTheLimitIsAnErrorNotACrash) {
  testsupport::TempDir dir;
  fs::path p = dir.path() / "d";
  // Relative steps keep the path short enough for every system.
  fs::path cur = p;
  fs::create_directories(cur);
  std::error_code ec;
  int made = 0;
  // made counts the levels created below the top folder: if the 121st cannot be made it stays at
  // 120, and the test skips.
  for (; made < 270; ++made) {
    cur /= "d";
    if (!fs::create_directory(cur, ec)) break;
  }
  if (made < 270) {
    GTEST_SKIP() << "this system makes no tree 270 levels deep here: " << ec.message();
  }
  Error e = removeTree(p.string());
  // The 270 levels must stay above removeTree's depth limit: were the limit raised past them, the
  // removal would succeed and this check would fail.
  EXPECT_NE(e.text().find("directory tree too deep"), std::string::npos) << e;
}

}  // namespace
}  // namespace kryvane::platform
