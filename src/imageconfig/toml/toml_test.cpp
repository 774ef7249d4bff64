/*
 * Tests the TOML reader, the writer and the key helpers through their public functions. The parse
 * tests feed in fixed texts and check the tree, the key list, and the line and last key of errors.
 * The encode tests compare exact output or send values through encodeTOML() and back through
 * parse(), and Gen supplies seeded random documents for the same round trip. The tests share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "imageconfig/toml/document.h"

namespace kryvane::toml {
namespace {

// Gives entries such as c."q.r"@13; the quotes from pathText() keep a segment with a dot distinct
// from the path c.q.r.
std::vector<std::string> keysOf(const Document& d) {
  std::vector<std::string> out;
  for (const auto& k : d.keys) out.push_back(pathText(k.segments) + "@" + std::to_string(k.position.line));
  return out;
}

TEST(TomlParse, KeysInFileOrderWithTablesAndPositions) {
  auto d = parse(
      "x = 1\n"
      "a.b = 2\n"
      "[c.d]\n"
      "e = 3\n"
      "[[f]]\n"
      "g = 1\n"
      "[[f]]\n"
      "g = 2\n"
      "[h]\n"
      "i = {j = 1, k.l = 2}\n"
      "m = [{n = 1}]\n"
      "[c]\n"
      "\"q.r\" = 1\n");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(keysOf(*d), (std::vector<std::string>{"x@1", "a.b@2", "c.d@3", "c.d.e@4", "f@5", "f.g@6", "f@7", "f.g@8",
                                                  "h@9", "h.i@10", "h.i.j@10", "h.i.k.l@10", "h.m@11", "h.m.n@11",
                                                  "c@12", "c.\"q.r\"@13"}));
  EXPECT_EQ(d->positionOf({"c", "d", "e"}).line, 4);
  EXPECT_EQ(d->positionOf({"c", "d", "e"}).column, 1);
  EXPECT_EQ(d->positionOf({"nope"}).line, 0);

  // [[f]] is a list of tables; an inline array of tables is a list of values.
  EXPECT_TRUE(d->root.at("f").isTableArray());
  EXPECT_TRUE(d->root.at("h").asTable().at("m").isArray());
  EXPECT_TRUE(d->root.at("h").asTable().at("i").isTable());
}

TEST(TomlParse, ErrorsCarryPositionAndLastKey) {
  struct Case {
    std::string text;
    int line;
    std::string lastKey;
  };
  // In the first case the "=" lies before the unclosed string, so logLevel counts as read. With
  // the repeated [a] the failing header is not counted and a.b stands. A stray byte is refused
  // even in a comment. The texts made of brackets are taken as failed headers, so they report no
  // key.
  const Case cases[] = {
      {"[debug]\nenableManagerSudo = true\nlogLevel = \"debug\n", 3, "debug.logLevel"},
      {"a = 1\na = 2\n", 2, "a"},
      {"x = 99999999999999999999\n", 1, "x"},
      {"[a]\nb = 1\n[a]\n", 3, "a.b"},
      {"a = 1 # \xff\n", 1, "a"},
      {"[t]\r\nk = [1,\r\n", 2, "t.k"},
      {"[=]\n", 1, ""},
      {"[[[a]]]\n", 1, ""},
      {"[[ =]]\n", 1, ""},
      {std::string(5000, '[') + std::string(5000, ']'), 1, ""},
      {"= 1", 1, ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    const auto* pe = r.error().as<ParseError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->line, c.line) << c.text << " " << r.error();
    EXPECT_EQ(pe->lastKey, c.lastKey) << c.text;
    EXPECT_GE(pe->column, 1);
    EXPECT_EQ(pe->length, 1);
    EXPECT_FALSE(pe->message.empty());
    EXPECT_EQ(pe->input, c.text);
    EXPECT_EQ(r.error().text().rfind("toml: line " + std::to_string(c.line), 0), 0u) << r.error();
  }
}

TEST(TomlParse, NonASCIIAfterValuesAndLineEndingBackslash) {
  // The backslash at the line end swallows the break and the blanks after it, so the two letters
  // follow x directly.
  auto d = parse("a = \"\"\"x\\\n  \u00e9\u0416\"\"\"\nb = '\u00e9' # caf\u00e9\n");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->root.at("a").asString(), "x\u00e9\u0416");
  for (const char* bad : {"a = 1 \u00e9\n", "a = {b = 2\u0382}\n", "a = true\ufdf0\n", "\u00e9 = 1\n"}) {
    EXPECT_FALSE(parse(bad).ok()) << bad;
  }
  // Non-ASCII white space is not TOML white space.
  EXPECT_FALSE(parse("a = 1\u3000\n").ok());
}

TEST(TomlParse, DeepNestingIsAnErrorNotACrash) {
  std::string dotted = "a";
  for (int i = 0; i < 200000; ++i) dotted += ".a";
  const std::string cases[] = {
      dotted + " = 1\n",
      "[" + dotted + "]\n",
      "[[" + dotted + "]]\n",
      "x = {" + dotted + " = 1}\n",
      "a = " + std::string(100000, '[') + std::string(100000, ']') + "\n",
      "a = " +
          [] {
            std::string s;
            for (int i = 0; i < 100000; ++i) s += "{b=";
            return s + "1" + std::string(100000, '}');
          }(),
  };
  for (const auto& c : cases) {
    auto r = parse(c);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().as<ParseError>(), nullptr);
    EXPECT_EQ(r.error().as<ParseError>()->line, 1);
  }
  // Dots in strings, comments, floats and long lists do not count.
  std::string floats = "a = [";
  // This gives 1001 dots in floats alone, far above the 128 parts allowed in a key, so a limit
  // that counted dots without regard to context would fail here.
  for (int i = 0; i < 1000; ++i) floats += "1.5, ";
  floats += "2.5] # " + std::string(500, '.') + "\n";
  floats += "b = \"" + std::string(500, '.') + "\"\nc = '''\n" + std::string(500, '.') + "\n'''\n";
  // Of the four closing quotes one is content and three are the delimiter, hence the value q"
  // below.
  floats += "d = \"\"\"q\"\"\"\"\ne.\"x.y\".'z.w' = 1\n";
  auto ok = parse(floats);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->root.at("d").asString(), "q\"");
  // A key with many parts, below the limit, still reads.
  std::string many = "k";
  for (int i = 0; i < 100; ++i) many += ".k";
  EXPECT_TRUE(parse(many + " = 1\n").ok());
}

TEST(TomlParse, AcceptsCRLFAndMissingFinalNewline) {
  auto d = parse("a = \"x\"\r\n[t]\r\nb = 2");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->root.at("a"), Value("x"));
  EXPECT_EQ(d->root.at("t").asTable().at("b"), Value(int64_t{2}));
}

TEST(TomlEncode, Layout) {
  auto d = parse(
      "z = 1\n"
      "[b.c]\n"
      "k = \"v\"\n"
      "[a]\n"
      "y = [1, 2]\n"
      "x = {p = true}\n"
      "[[l]]\n"
      "n = 1\n"
      "[[l]]\n"
      "n = 2\n"
      "[l.sub]\n"
      "q = 1.0\n"
      "\"odd key\" = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(d.ok()) << d.error();
  auto text = encodeTOML(d->root);
  ASSERT_TRUE(text.ok()) << text.error();
  // z leads as the plain key of the root. [b] gets a header though the input has only [b.c], and x
  // comes out as [a.x] because inline and header tables are the same kind in the tree. [l.sub]
  // belongs to the second [[l]], the latest one above it.
  EXPECT_EQ(*text,
            "z = 1\n"
            "\n"
            "[a]\n"
            "  y = [1, 2]\n"
            "  [a.x]\n"
            "    p = true\n"
            "\n"
            "[b]\n"
            "  [b.c]\n"
            "    k = \"v\"\n"
            "\n"
            "[[l]]\n"
            "  n = 1\n"
            "\n"
            "[[l]]\n"
            "  n = 2\n"
            "  [l.sub]\n"
            "    \"odd key\" = 1979-05-27T07:32:00Z\n"
            "    q = 1.0\n");
  EXPECT_TRUE(sameDoc(*text, d->root));
}

TEST(TomlEncode, ScalarsRoundTrip) {
  Table t;
  // NaN is not equal to itself in C++, so equalTables() has to take two of them as equal for the
  // check below to pass.
  t["nan"] = std::numeric_limits<double>::quiet_NaN();
  t["inf"] = -std::numeric_limits<double>::infinity();
  t["negzero"] = -0.0;
  t["big"] = 1e19;
  t["tiny"] = 5e-324;
  t["three"] = 3.0;
  t["i63"] = std::numeric_limits<int64_t>::min();
  t["i62"] = int64_t{4611686018427387904};
  t["s"] = std::string("tab\there \"q\" \\ \x01 \x7f \u00e9 \U0001F600");
  t[""] = "empty key";
  t["k\"ey.x"] = true;
  t["ld"] = DateTime{DateTime::Kind::LocalDate, 2024, 2, 29};
  t["lt"] = DateTime{DateTime::Kind::LocalTime, 0, 0, 0, 23, 59, 59, 123000000};
  // Year 1 needs padding to 0001, 1 nanosecond needs all nine digits, and the offset of -330
  // minutes is written as -05:30.
  t["odt"] = DateTime{DateTime::Kind::OffsetDateTime, 1, 1, 1, 0, 0, 0, 1, -(5 * 60 + 30)};
  t["ldt"] = DateTime{DateTime::Kind::LocalDateTime, 9999, 12, 31, 1, 2, 3, 0};
  auto text = encodeTOML(t);
  ASSERT_TRUE(text.ok()) << text.error();
  auto back = parse(*text);
  ASSERT_TRUE(back.ok()) << back.error() << "\n" << *text;
  EXPECT_TRUE(equalTables(back->root, t)) << *text;
  // -0.0 == 0.0 holds in C++, so the sign is checked by itself.
  EXPECT_TRUE(std::signbit(back->root.at("negzero").asFloat()));
}

TEST(TomlEncode, RejectsInvalidUTF8) {
  Table t;
  // \xff occurs in no valid UTF-8, and \xc3 below starts a two-byte character that has no second
  // byte; one is tried as a value, the other as a key.
  t["a"] = std::string("\xff");
  EXPECT_FALSE(encodeTOML(t).ok());
  Table k;
  k[std::string("\xc3")] = 1;
  EXPECT_FALSE(encodeTOML(k).ok());
}

// Random documents of every shape a decoder can produce.
class Gen {
 public:
  // A seed fixes the document for a given standard library, so a failing seed can be run again;
  // uniform_int_distribution may give other numbers in another library.
  explicit Gen(uint32_t seed) : rng_(seed) {}

  Table table(int depth) {
    Table t;
    // Tables get smaller past depth 3. A key drawn twice overwrites its first value, so fewer than
    // n entries can remain.
    int n = pick(0, depth > 3 ? 2 : 5);
    for (int i = 0; i < n; ++i) t[key()] = value(depth, false);
    return t;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string key() {
    static const char* const keys[] = {"a",  "b",  "Key", "key", "x-y_z", "",      " ", "a.b", "é",
                                       "\"", "\\", "#",   "[x]", "1",     "tab\t", "😀", "=",   "'"};
    return keys[pick(0, static_cast<int>(std::size(keys)) - 1)];
  }

  std::string str() {
    static const char* const strs[] = {"",          "plain",  "with \"quotes\"", "back\\slash",
                                       "new\nline", "\r\n",   "\x01\x1f\x7f",    "ünïcødé",
                                       "'''",       "\"\"\"", "# not a comment", "\t"};
    return strs[pick(0, static_cast<int>(std::size(strs)) - 1)];
  }

  double flt() {
    // Whole values such as 3.0 and 2^62 must come back as floats, not integers.
    static const double fs[] = {0.0,
                                -0.0,
                                1.5,
                                -2.25,
                                1e19,
                                1e-300,
                                4611686018427387904.0,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                0.1,
                                3.0};
    return fs[pick(0, static_cast<int>(std::size(fs)) - 1)];
  }

  DateTime date() {
    DateTime d;
    // Relies on the four kinds having the values 0 to 3.
    d.kind = static_cast<DateTime::Kind>(pick(0, 3));
    d.year = pick(1, 9999);
    d.month = pick(1, 12);
    // Stops at 28 so that the day exists in every month.
    d.day = pick(1, 28);
    d.hour = pick(0, 23);
    d.minute = pick(0, 59);
    d.second = pick(0, 59);
    d.nanosecond = pick(0, 1) != 0 ? static_cast<uint32_t>(pick(0, 999999999)) : 0;
    if (d.kind == DateTime::Kind::OffsetDateTime) d.offsetMinutes = pick(-1439, 1439);
    // Fields that the kind does not use go back to zero, to match the reader, which sets only the
    // fields of the kind it read.
    if (d.kind == DateTime::Kind::LocalDate) {
      d.hour = d.minute = d.second = 0;
      d.nanosecond = 0;
    }
    if (d.kind == DateTime::Kind::LocalTime) d.year = d.month = d.day = 0;
    return d;
  }

  Value value(int depth, bool inlineOnly) {
    // Past depth 4 only cases 0 to 5 can be drawn, all of them scalars, which ends the recursion.
    int k = pick(0, depth > 4 ? 5 : 9);
    switch (k) {
      case 0: return str();
      case 1: {
        static const int64_t is[] = {
            0, 1, -7, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), int64_t{1} << 62};
        return is[pick(0, 5)];
      }
      case 2: return flt();
      case 3: return pick(0, 1) == 1;
      case 4: return date();
      case 5: return str();
      case 6: {
        Array a;
        int n = pick(0, 4);
        // Passing true bars a TableArray inside a list: it would be written as inline tables and
        // read back as a list, which is a different kind of value.
        for (int i = 0; i < n; ++i) a.push_back(value(depth + 1, true));
        return a;
      }
      case 7:
      case 8: {
        Table t;
        int n = pick(0, 4);
        for (int i = 0; i < n; ++i) t[key()] = value(depth + 1, inlineOnly);
        return t;
      }
      default: {
        if (inlineOnly) return Table{};
        TableArray ta;
        // At least one element, because the reader turns [] into an empty list and never yields an
        // empty TableArray.
        int n = pick(1, 3);
        for (int i = 0; i < n; ++i) ta.tables.push_back(table(depth + 1));
        return ta;
      }
    }
  }

  std::mt19937 rng_;
};

TEST(TomlEncode, EveryGeneratedDocumentDecodesBackEqual) {
  // The seed in the failure messages is enough to rebuild the document.
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    Gen g(seed);
    Table doc = g.table(0);
    auto text = encodeTOML(doc);
    ASSERT_TRUE(text.ok()) << "seed " << seed << ": " << text.error();
    auto back = parse(*text);
    ASSERT_TRUE(back.ok()) << "seed " << seed << ": " << back.error() << "\n" << *text;
    ASSERT_TRUE(equalTables(back->root, doc)) << "seed " << seed << "\n" << *text;
    // The writer's output is a fixed point.
    auto again = encodeTOML(back->root);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(*again, *text) << "seed " << seed;
  }
}

TEST(TomlKeys, DocKeyExactThenFolded) {
  Table t;
  t["ControllerRelease"] = "x";
  t["exact"] = 1;
  t["EXACT"] = 2;
  t["straße"] = 3;
  EXPECT_EQ(docKey(t, "exact"), "exact");
  EXPECT_EQ(docKey(t, "EXACT"), "EXACT");
  EXPECT_EQ(docKey(t, "controllerRelease"), "ControllerRelease");
  EXPECT_EQ(docKey(t, "STRASSE"), "STRASSE");  // no multi-character folds
  EXPECT_EQ(docKey(t, "STRAßE"), "straße");
  EXPECT_EQ(docKey(t, "missing"), "missing");
  // Several spellings and no exact one: the last in key order, the one the
  // record decoder keeps.
  EXPECT_EQ(docKey(t, "Exact"), "exact");
  // The non-ASCII characters send the whole string through fold(), so its ASCII letters are
  // lowered there too.
  EXPECT_EQ(foldCase("STRA\u00DFE-\u212A"), "stra\u00dfe-k");
  EXPECT_TRUE(equalFold("\u212A", "k"));  // Kelvin sign folds to k
  EXPECT_FALSE(equalFold("ab", "abc"));
}

TEST(TomlValue, EqualityKeepsKinds) {
  EXPECT_FALSE(Value(int64_t{1}) == Value(1.0));
  Table t;
  t["a"] = 1;
  // The first is written as a list of inline tables and the second under [[...]] headers, so
  // equality has to tell them apart although their contents match.
  EXPECT_FALSE(Value(Array{Value(t)}) == Value(TableArray{{t}}));
  EXPECT_TRUE(Value(TableArray{{t}}) == Value(TableArray{{t}}));
}

}  // namespace
}  // namespace kryvane::toml
