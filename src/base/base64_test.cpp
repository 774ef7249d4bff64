/*
 * Checks Base64 in both directions on inputs of each remainder modulo three, then checks that
 * malformed texts fail at the exact byte.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace kryvane {
namespace {

TEST(Base64, RoundTripsRFC4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    auto d = base64Decode(encoded);
    ASSERT_TRUE(d.ok()) << encoded << ": " << d.error();
    EXPECT_EQ(toString(*d), plain);
  }
  // Line ends may fall between groups and at the end without changing the result.
  auto wrapped = base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(toString(*wrapped), "foobar");
}

TEST(Base64, RejectsMalformedInput) {
  // "Zm9" is reported at 0, the start of its incomplete group, while a bad character is reported
  // at its own place. "Zg==Zg==" fails at 2 because padding is allowed only in the last group.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9", "illegal base64 data at input byte 0"},  {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"}, {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Zm=v", "illegal base64 data at input byte 2"}, {"Zm9 v", "illegal base64 data at input byte 3"},
  };
  for (const auto& [in, want] : cases) {
    auto d = base64Decode(in);
    ASSERT_FALSE(d.ok()) << in;
    EXPECT_EQ(d.error().text(), want) << in;
  }
}

}  // namespace
}  // namespace kryvane
