// Random bytes from the system's generator, and the UUIDs made of them.
#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <vector>

namespace kryvane::platform {
namespace {

TEST(RandomBytesTest, FillsLargeBuffersAndDiffers) {
  // Larger than one read of the Linux generator returns at a time.
  std::vector<uint8_t> a(100000);
  std::vector<uint8_t> b(a.size());
  Error ea = randomBytes(a);
  ASSERT_FALSE(ea) << ea;
  Error eb = randomBytes(b);
  ASSERT_FALSE(eb) << eb;
  EXPECT_NE(a, b);
  // Every byte value turns up in 100000 random bytes, the last ones too.
  std::set<uint8_t> values(a.begin(), a.end());
  EXPECT_EQ(values.size(), 256u);
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](uint8_t v) { return v == 0; }));
  Error empty = randomBytes({});
  EXPECT_FALSE(empty) << empty;
}

TEST(RandomUUIDTest, Version4Text) {
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Result<std::string> u = RandomUUID();
    ASSERT_TRUE(u) << u.error();
    EXPECT_TRUE(std::regex_match(*u, shape)) << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace kryvane::platform
