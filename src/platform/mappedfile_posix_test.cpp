// What a mapping costs the process, as Linux reports it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/mappedfile.h"
#include "platform/tempfile.h"
#include "support/tempdir.h"

namespace kryvane::platform {
namespace {

namespace fs = std::filesystem;

// The point of a mapping: bytes read through it are the file's pages, not
// private memory of the process.
TEST(MappedFile, ReadBytesStayOutOfPrivateDirtyMemory) {
  if (!fs::exists("/proc/self/smaps")) {
    GTEST_SKIP() << "no /proc/self/smaps here";
  }
  testsupport::TempDir dir;
  const std::string data(size_t{8} << 20U, 'm');
  // Written back to the disk first: pages still waiting for write-back
  // count as dirty, mapped or not.
  auto file = createTempFile(dir.path().string(), "big-*");
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_FALSE(file->write(data));
  ASSERT_FALSE(file->syncAndClose());
  auto m = MappedFile::open(file->path());
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_TRUE(m->bytes() == data);  // touches every page

  const auto start = reinterpret_cast<uintptr_t>(m->bytes().data());
  std::ifstream smaps("/proc/self/smaps");
  bool inView = false;
  bool found = false;
  long dirtyKB = -1;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    char dash = 0;
    std::istringstream in(line);
    if (line.find(':') > line.find(' ') && in >> std::hex >> lo >> dash >> hi && dash == '-') {
      inView = lo <= start && start < hi;
      found = found || inView;
      continue;
    }
    if (inView && line.rfind("Private_Dirty:", 0) == 0) {
      dirtyKB = std::stol(line.substr(14));
    }
  }
  ASSERT_TRUE(found) << "the view is not in /proc/self/smaps";
  EXPECT_EQ(dirtyKB, 0);
}

}  // namespace
}  // namespace kryvane::platform
