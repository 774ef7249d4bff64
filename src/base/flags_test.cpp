/*
 * Runs one small flag set through tables of argument lists and compares the written targets, the
 * leftover arguments and the exact error texts. Every case builds a new command, because parsing
 * changes the targets and a reused one would carry values into the next case. The usage test uses
 * the same definitions, so changing a flag's name, default or help text there also changes the
 * expected output.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"

namespace kryvane {
namespace {

// The flags of a small command: text, bool, and a seconds count standing in
// for a kind that another module parses.
struct Cmd {
  std::string dir;
  bool json = false;
  bool check = false;
  int seconds = 5;
  FlagSet set{"cmd"};
  // The set keeps pointers to these members, and the lambda keeps this, so a Cmd must stay where
  // it was built; a copy would write into the original.
  Cmd() {
    set.String(&dir, "configdir", "/opt/k", "directory to search for local configuration file");
    set.Bool(&json, "json", false, "print JSON");
    // Both names write the same bool, so either one turns the check on.
    set.Bool(&check, "t", false, "check");
    set.Bool(&check, "check", false, "same as -t");
    set.Var(FlagSet::Value{[this](std::string_view s) -> Error {
                             // The empty test is needed because a search in an empty text finds no
                             // bad character. The digit test keeps out "soon", on which stoi would
                             // throw, and "9x", which it would read as 9.
                             if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
                               return Error("not a number");
                             }
                             seconds = std::stoi(std::string(s));
                             return {};
                           },
                           "seconds", "5", "0"},
            "timeout", "time limit");
  }
};

// Rows give the arguments, then the expected targets and leftovers. In the row with "x", parsing
// stops there, so the later "-json" stays an argument and json remains false. In the row with
// "-json=false" and "-json=T", the last one wins.
TEST(FlagSet, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    bool json, check;
    int seconds;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/opt/k", false, false, 5, {}},
      {{"is", "manual-started"}, "/opt/k", false, false, 5, {"is", "manual-started"}},
      {{"-configdir", "/c", "--json", "-t"}, "/c", true, true, 5, {}},
      {{"--configdir=/c", "-timeout", "9", "x", "-json"}, "/c", false, false, 9, {"x", "-json"}},
      {{"-configdir=", "--", "-json"}, "", false, false, 5, {"-json"}},
      {{"-configdir", "-json"}, "-json", false, false, 5, {}},  // a text flag takes the next argument, whatever it is
      {{"-json=false", "-check=1", "-json=T"}, "/opt/k", true, true, 5, {}},
      {{"-configdir=a=b"}, "a=b", false, false, 5, {}},
      {{"-", "-json"}, "/opt/k", false, false, 5, {"-", "-json"}},  // a lone dash is an argument
      {{"", "-json"}, "/opt/k", false, false, 5, {"", "-json"}},
      {{"-json", "false"}, "/opt/k", true, false, 5, {"false"}},  // a bool takes no next argument
  };
  for (const Case& c : cases) {
    Cmd cmd;
    // A failed parse ends the whole test, so the remaining rows do not run.
    ASSERT_FALSE(cmd.set.parse(c.args)) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(cmd.dir, c.dir);
    EXPECT_EQ(cmd.json, c.json);
    EXPECT_EQ(cmd.check, c.check);
    EXPECT_EQ(cmd.seconds, c.seconds);
    EXPECT_EQ(cmd.set.args(), c.rest);
  }
}

// Messages name the flag with one dash however it was typed, as "--timeout" shows; only syntax
// errors repeat the raw argument. In the last row parsing ends at "-help", so the undefined
// "-verbose" is never reported.
TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-configdir"}, "flag needs an argument: -configdir"},
      {{"--timeout"}, "flag needs an argument: -timeout"},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-verbose=1"}, "flag provided but not defined: -verbose"},
      {{"---log", "x"}, "bad flag syntax: ---log"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"-json="}, "invalid boolean value \"\" for -json: parse error"},
      {{"-timeout", "soon"}, "invalid value \"soon\" for flag -timeout: parse error"},
      {{"-timeout=\n"}, "invalid value \"\\n\" for flag -timeout: parse error"},
      {{"-h"}, "flag: help requested"},
      {{"--help=x"}, "flag: help requested"},
      {{"-json", "-help", "-verbose"}, "flag: help requested"},
  };
  for (const Case& c : cases) {
    Cmd cmd;
    Error err = cmd.set.parse(c.args);
    ASSERT_TRUE(err) << c.err;
    EXPECT_EQ(err.text(), c.err);
    // Compares both ways: help rows must match the sentinel by identity, and other errors must
    // not.
    EXPECT_EQ(err.is(errHelp()), c.err == "flag: help requested");
  }
}

// Defined flags are looked up before the built-in help, so "-h" sets the bool and parse returns
// nil.
TEST(FlagSet, DefinedHelpIsAnOrdinaryFlag) {
  bool h = false;
  FlagSet set("x");
  set.Bool(&h, "h", false, "hosts");
  EXPECT_FALSE(set.parse({"-h"}));
  EXPECT_TRUE(h);
}

// Entries come out by name, not in the order Cmd defines them. Only "-t" is short enough to keep
// its text on the same line, and the false bools show no default.
TEST(FlagSet, Usage) {
  Cmd cmd;
  EXPECT_EQ(cmd.set.usage(),
            "Usage of cmd:\n"
            "  -check\n"
            "    \tsame as -t\n"
            "  -configdir string\n"
            "    \tdirectory to search for local configuration file (default \"/opt/k\")\n"
            "  -json\n"
            "    \tprint JSON\n"
            "  -t\tcheck\n"
            "  -timeout seconds\n"
            "    \ttime limit (default 5)\n");
}

}  // namespace
}  // namespace kryvane
