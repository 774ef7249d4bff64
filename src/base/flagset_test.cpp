/*
 * Checks parsing and usage output through the public interface of the flag set. A table runs
 * argument lists through a fresh set per row and compares either the values and leftover arguments
 * or the error and output text. A second test fixes the exact usage layout and shows how two names
 * can drive one value.
 */
#include "base/flagset.h"

#include <gtest/gtest.h>

namespace kryvane {
namespace {

// A row with an error text has only its error and output checked; its b, s and rest fields are
// then ignored.
struct ParseCase {
  std::vector<std::string> args;
  std::string error;  // empty: parses
  bool b = false;
  std::string s = "def";
  std::vector<std::string> rest = {};
};

TEST(FlagSet, ParsesAsTheGoFlagPackage) {
  // In the second row parsing stops at "tail", so the later "-b=false" stays among the leftovers
  // and b remains true.
  const ParseCase cases[] = {
      {{}, "", false, "def", {}},
      {{"-b", "-s", "x", "tail", "-b=false"}, "", true, "x", {"tail", "-b=false"}},
      {{"--b=false", "--s=y=z"}, "", false, "y=z", {}},
      {{"-b=1", "--", "-s", "q"}, "", true, "def", {"-s", "q"}},
      {{"-", "-b"}, "", false, "def", {"-", "-b"}},
      {{"-s"}, "flag needs an argument: -s", false, "", {}},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error", false, "", {}},
      {{"-x"}, "flag provided but not defined: -x", false, "", {}},
      {{"---b"}, "bad flag syntax: ---b", false, "", {}},
      {{"-=b"}, "bad flag syntax: -=b", false, "", {}},
      {{"-help"}, "flag: help requested", false, "", {}},
      {{"--h"}, "flag: help requested", false, "", {}},
  };
  for (const auto& c : cases) {
    // A new set for each row keeps values and set marks from carrying over.
    FlagSet fs("t");
    auto b = fs.boolFlag("b", false, "a bool");
    auto s = fs.stringFlag("s", "def", "a text");
    Error err = fs.parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    if (!c.error.empty()) {
      // Stops the test here on a missing error, since the checks below read its text.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), c.error);
      // Help prints only the usage; other errors the error line first.
      EXPECT_EQ(fs.output(), err.is(errHelp()) ? fs.usage() : c.error + "\n" + fs.usage());
      continue;
    }
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(*b, c.b);
    EXPECT_EQ(*s, c.s);
    EXPECT_EQ(fs.args(), c.rest);
  }
}

TEST(FlagSet, UsageSortsFlagsAndShowsDefaultsOtherThanZero) {
  FlagSet fs("check");
  // One bool behind two names; each name still gets its own usage entry.
  auto shared = std::make_shared<bool>(false);
  fs.var(boolValue(shared), "v", "verbose");
  fs.var(boolValue(shared), "verbose", "same as -v");
  (void)fs.stringFlag("dir", "C:\\Program Files", "where");
  (void)fs.stringFlag("empty", "", "nothing");
  (void)fs.boolFlag("on", true, "line one\nline two");
  // Entries come out in map order, not in the order of definition. "empty" and the two shared
  // flags show no default because theirs equals the zero text.
  EXPECT_EQ(fs.usage(),
            "Usage of check:\n"
            "  -dir string\n    \twhere (default \"C:\\\\Program Files\")\n"
            "  -empty string\n    \tnothing\n"
            "  -on\n    \tline one\n    \tline two (default true)\n"
            "  -v\tverbose\n"
            "  -verbose\n    \tsame as -v\n");
  ASSERT_FALSE(fs.parse({"-verbose"}));
  EXPECT_TRUE(*shared);
  EXPECT_TRUE(fs.isSet("verbose"));
  // The shared bool is now true, yet only the name that was typed counts as set.
  EXPECT_FALSE(fs.isSet("v"));
}

}  // namespace
}  // namespace kryvane
