// Linux-only behaviour of whole-file replacement: permission bits, owners,
// symbolic links, and a write cut short by a file size limit.
#include "platform/files.h"

#include "platform/mappedfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kryvane::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory and removes it with its content afterwards, so whatever
// entries() counts was made by that test or by the code it called.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  [[nodiscard]] size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(FilesTest, ReadMissingFileNamesPathAndIsNotExist) {
  auto r = readFile((dir_ / "nope").string());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errNotExist()));
  EXPECT_EQ(r.error().text(), "open " + (dir_ / "nope").string() + ": no such file or directory");
}

// A FIFO, a device or a socket where a file is expected is refused at once:
// a FIFO without a writer would otherwise hold the open for ever.
TEST_F(FilesTest, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  const std::string fifo = (dir_ / "controller.toml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = (dir_ / "s").string();
  const int sfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied, and addr starts zeroed, so the path stays
  // terminated.
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // bind creates the socket's entry in the file system; it stays after the descriptor is closed,
  // so the loop below finds it.
  ASSERT_EQ(::bind(sfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(sfd);
  for (const std::string& p : {fifo, std::string("/dev/null"), std::string("/dev/zero"), sock}) {
    auto whole = readFile(p);
    auto tail = readFileTail(p, 100, nullptr);
    auto mapped = MappedFile::open(p);
    ASSERT_FALSE(whole.ok()) << p;
    ASSERT_FALSE(tail.ok()) << p;
    ASSERT_FALSE(mapped.ok()) << p;
    if (p != sock) {  // a socket cannot be opened at all: ENXIO
      EXPECT_EQ(whole.error().text(), "open " + p + ": is not a regular file");
      EXPECT_EQ(tail.error().text(), "open " + p + ": is not a regular file");
      EXPECT_EQ(mapped.error().text(), "map " + p + ": is not a regular file");
      EXPECT_TRUE(whole.error().is(errNotRegular()));
    }
  }
}

TEST_F(FilesTest, AtomicWriteCreatesWithModeAndKeepsExistingMode) {
  auto p = (dir_ / "a.toml").string();
  ASSERT_FALSE(writeFileAtomic(p, "one\n", 0700));
  EXPECT_EQ(*fileMode(p), 0700u);
  EXPECT_EQ(*readFile(p), "one\n");

  ::chmod(p.c_str(), 0640);
  // The mode argument counts only for a new file: 0700 here differs from the 0640 set above, so
  // reading 0640 back shows the mode came from the old file.
  ASSERT_FALSE(writeFileAtomic(p, "two", 0700));
  EXPECT_EQ(*readFile(p), "two");
  EXPECT_EQ(*fileMode(p), 0640u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left
}

TEST_F(FilesTest, AtomicWriteKeepsOwnerWhenAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  auto p = (dir_ / "owned.toml").string();
  put(p, "old");
  // Numeric ids need no account behind them. Root's new file would normally belong to uid 0, so
  // finding these ids afterwards shows the owner was carried over to the replacement.
  ASSERT_EQ(::chown(p.c_str(), 12345, 23456), 0);
  ASSERT_FALSE(writeFileAtomic(p, "new", 0700));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
}

TEST_F(FilesTest, AtomicWriteFollowsSymlink) {
  auto target = dir_ / "real.toml";
  put(target, "old");
  fs::create_symlink(target, dir_ / "link.toml");
  // Renaming over link.toml itself would turn the link into a plain file. The link must survive
  // and the new bytes must arrive in real.toml.
  ASSERT_FALSE(writeFileAtomic((dir_ / "link.toml").string(), "new", 0700));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.toml"));
  EXPECT_EQ(*readFile(target.string()), "new");
}

TEST_F(FilesTest, FailedWriteLeavesOldFileWhole) {
  auto p = (dir_ / "controller.toml").string();
  const std::string old = "FIPSModeOff = false\n";
  put(p, old);

  // A file size limit makes the write of the new content fail part way,
  // as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; with the signal
  // ignored, the write returns an error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops, so the saved value can be set again without privilege. Of the 4096
  // bytes written below, no more than 8 fit.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = writeFileAtomic(p, std::string(4096, 'x'), 0700);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are process-wide, so both are put back before the outcome is checked: a
  // failed ASSERT leaves the test early.
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(p), std::string::npos);
  EXPECT_EQ(*readFile(p), old);
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace kryvane::platform
