/*
 * Compares what MappedFile shows with bytes just written to a file in a temporary directory.
 * pattern() supplies content in which repeated or missing pages are visible. Further tests cover
 * the empty file, paths that open() must refuse, and moving a view between objects.
 */
#include "platform/mappedfile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "support/tempdir.h"

namespace kryvane::platform {
namespace {

namespace fs = std::filesystem;

// Bytes of every value over several pages, so that a view cut at a page
// boundary or filled with zeros shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // 131 is odd, so 256 consecutive bytes within a page take every value once. Adding i / 4096
    // sets neighbouring pages apart: byte 0 is 0 and byte 4096 is 1, where 4096 * 131 alone would
    // give 0 again.
    s[i] = static_cast<char>((i * 131U + i / 4096U) & 0xFFU);
  }
  return s;
}

TEST(MappedFile, ShowsTheWholeFile) {
  testsupport::TempDir dir;
  // Lengths on both sides of a 4096-byte boundary, then 3 MiB.
  for (size_t n : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{3} << 20U}) {
    const std::string data = pattern(n);
    testsupport::writeFile(dir.file("f"), data);
    auto m = MappedFile::open(dir.file("f"));
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->bytes().size(), n);
    EXPECT_TRUE(m->bytes() == data) << n << " bytes";
  }
}

TEST(MappedFile, EmptyFileGivesAnEmptyView) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("empty"), "");
  auto m = MappedFile::open(dir.file("empty"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_TRUE(m->bytes().empty());
}

TEST(MappedFile, RefusesWhatIsNoRegularFile) {
  testsupport::TempDir dir;
  auto missing = MappedFile::open(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(errNotExist())) << missing.error();

  fs::create_directory(dir.path() / "sub");
  EXPECT_FALSE(MappedFile::open(dir.file("sub")).ok());

  // A link planted under the name is not followed.
  testsupport::writeFile(dir.file("target"), "secret");
  std::error_code ec;
  fs::create_symlink(dir.path() / "target", dir.path() / "link", ec);
  // Where the system does not let the process create links, this check is passed over.
  if (!ec) {
    EXPECT_FALSE(MappedFile::open(dir.file("link")).ok());
  }
}

TEST(MappedFile, MovesOwnershipOfTheView) {
  testsupport::TempDir dir;
  const std::string data = pattern(10000);
  testsupport::writeFile(dir.file("f"), data);
  auto m = MappedFile::open(dir.file("f"));
  ASSERT_TRUE(m.ok()) << m.error();
  MappedFile a = std::move(*m);
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): moved-from is empty by contract
  EXPECT_TRUE(m->bytes().empty());
  MappedFile b;
  // Move assignment, like construction, must empty the source; a view left in both objects would
  // be released twice.
  b = std::move(a);
  EXPECT_TRUE(a.bytes().empty());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_TRUE(b.bytes() == data);
}

}  // namespace
}  // namespace kryvane::platform
