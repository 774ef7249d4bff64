/*
 * Pins the exact results of the text helpers: quoting, durations, UTF-8, case folding and
 * clipping. The larger tests run a table of inputs and wanted texts through one function; the
 * others check single calls, with hex escapes where the bytes themselves matter.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace kryvane {
namespace {

using namespace std::chrono_literals;

TEST(Text, Quote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"C:\\Program Files\\x", R"("C:\\Program Files\\x")"},
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.in;
  }
}

TEST(Text, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Zero units after the first stay (1h0m0s). INT64_MIN is there because its negation does not fit
  // in 64 bits.
  const Case cases[] = {
      {0s, "0s"},
      {5s, "5s"},
      {90s, "1m30s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {1500ns, "1.5\xC2\xB5s"},
      {10ns, "10ns"},
      {3600s, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(durationText(c.d), c.want);
  }
  EXPECT_EQ(durationText(std::chrono::seconds(15)), "15s");
}

TEST(Text, DecodeUTF8RejectsOverlongAndTruncated) {
  size_t len = 0;
  // In turn: an overlong form of '/', a sequence without its third byte, and 0x110000, one past
  // the last code point.
  EXPECT_EQ(decodeUTF8("\xC0\xAF", 0, len), -1);
  EXPECT_EQ(decodeUTF8("\xE2\x82", 0, len), -1);
  EXPECT_EQ(decodeUTF8("\xF4\x90\x80\x80", 0, len), -1);
  EXPECT_EQ(decodeUTF8("\xE2\x82\xAC", 0, len), 0x20AC);
  EXPECT_EQ(len, 3U);
  std::string out;
  appendUTF8(out, 0x1F600);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

TEST(Text, FoldASCII) {
  EXPECT_EQ(toLowerASCII("VeRsIoN"), "version");
  EXPECT_TRUE(equalFoldASCII("FIPSModeOff", "fipsmodeoff"));
  EXPECT_FALSE(equalFoldASCII("a", "ab"));
}

TEST(Text, ClipTextCutsOnACharacterBoundary) {
  EXPECT_EQ(clipText("short", 10), "short");
  EXPECT_EQ(clipText("abcdef", 4), "abcd... [cut: 6 bytes in all]");
  // "é" is two bytes: a cut inside it backs up before it.
  EXPECT_EQ(clipText("abc\xc3\xa9"
                     "z",
                     4),
            "abc... [cut: 6 bytes in all]");
  EXPECT_EQ(clipText(std::string(1 << 20, 'x')).size(),
            maxPeerText + std::string("... [cut: 1048576 bytes in all]").size());
}

TEST(Text, ToLowerIsUnicode) {
  // The literal is split because B and C are hex digits and would be read into the escape.
  EXPECT_EQ(toLowerUnicode("\xc3\x84"
                           "BC"),
            "\xc3\xa4"
            "bc");  // ÄBC
  // A capital sigma at the end of a word becomes the ordinary small one, not the final form.
  EXPECT_EQ(toLowerUnicode("KRYVANE-\xce\xa3"), "kryvane-\xcf\x83");
  EXPECT_EQ(toLowerUnicode("a\xff"
                           "B"),
            "a\xff"
            "b");  // a stray byte stays
}

}  // namespace
}  // namespace kryvane
