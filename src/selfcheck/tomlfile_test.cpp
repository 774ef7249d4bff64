/*
 * Tests the check of a TOML config file from its text to its findings, then the helpers beneath it
 * one by one. The fixture writes a text to a temporary directory, decodes it into a record and
 * passes the decoded file with that record's schema to CheckTOML. The findings come back as one
 * vector, from which tests pick a kind by ID before comparing position and wording. The later
 * tests call the key, excerpt and redaction helpers directly on literals, without a file. Expected
 * texts are compared exactly in most places, so rewording a finding means changing it here too.
 */
#include "selfcheck/tomlfile.h"

#include <gtest/gtest.h>

#include "imageconfig/records.h"
#include "platform/files.h"
#include "support/tempdir.h"

namespace kryvane::imageconfig {

// A schema with a list of tables and a free-form table, as other products'
// files have them.
struct TestServer {
  std::string Name;
  int64_t Port = 0;
};
struct TestConfig {
  std::string ConfigPrefix;
  std::vector<TestServer> Servers;
  Json Extra;
  std::string Hidden;
};
// A specialisation must stand in a namespace that encloses the primary template, which is why
// these test types are declared here and not beside the tests that use them.
template <>
struct RecordSchema<TestServer> {
  static constexpr std::string_view name = "TestServer";
  static const RecordInfo& get() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for every caller.
    static const RecordInfo i{"TestServer",
                              {field<&TestServer::Name>("Name", "name"), field<&TestServer::Port>("Port", "port")}};
    return i;
  }
};
template <>
struct RecordSchema<TestConfig> {
  static constexpr std::string_view name = "TestConfig";
  static const RecordInfo& get() {
    // Hidden carries the tag "-", which keeps it out of the keys a file may set; the test of
    // arrays and free tables relies on "hidden" being reported as unknown.
    static const RecordInfo i{
        "TestConfig",
        {field<&TestConfig::ConfigPrefix>("ConfigPrefix", "configPrefix"),
         field<&TestConfig::Servers>("Servers", "servers"), field<&TestConfig::Extra>("Extra", "extra"),
         field<&TestConfig::Hidden>("Hidden", "hidden", false, "-")}};
    return i;
  }
};

}  // namespace kryvane::imageconfig

namespace kryvane::selfcheck {
namespace {

using imageconfig::ImageConfig;
using imageconfig::TestConfig;

class TOMLCheck : public ::testing::Test {
 protected:
  // The name is the same on each call, so a second text in one test replaces the first. Decode one
  // text before writing the next.
  std::string write(const std::string& text) {
    std::string p = (dir_.path() / "controller.toml").string();
    testsupport::writeFile(p, text);
    return p;
  }
  // R decides which keys count as known. The record itself is dropped on return, while the decoded
  // file stays in file_ so that a test can still ask for its path, lines and keys.
  template <typename R>
  std::vector<Result> check(const std::string& text, const std::vector<RemovedKey>& removed = {}) {
    R cfg;
    file_ = DecodeTOMLFile(write(text), cfg);
    return CheckTOML(file_, imageconfig::RecordSchema<R>::get(), removed);
  }
  // Keeps the order of the report, so an index into the result also tests the order in which
  // findings of one kind appear.
  static std::vector<Result> withID(const std::vector<Result>& rs, std::string_view id) {
    std::vector<Result> out;
    for (const auto& r : rs) {
      if (r.ID == id) out.push_back(r);
    }
    return out;
  }
  testsupport::TempDir dir_;
  TOMLFile file_;
};

// Decoding does not throw for an absent file: the error is held in Err, and CheckTOML turns it
// into its single finding. Defined answers false for a file in that state, whatever the key.
TEST_F(TOMLCheck, MissingFileIsOneFail) {
  ImageConfig cfg;
  std::string path = (dir_.path() / "absent.toml").string();
  TOMLFile f = DecodeTOMLFile(path, cfg);
  ASSERT_TRUE(f.Err);
  auto rs = CheckTOML(f, imageconfig::RecordSchema<ImageConfig>::get(), {});
  // An ASSERT, not an EXPECT, because rs[0] below would read outside an empty vector.
  ASSERT_EQ(rs.size(), 1U);
  EXPECT_EQ(rs[0].Status, "fail");
  EXPECT_EQ(rs[0].ID, "config.parse");
  EXPECT_EQ(rs[0].Title, "Config file");
  EXPECT_EQ(rs[0].Message, path + " does not exist");
  EXPECT_FALSE(f.Defined("debug"));
}

TEST_F(TOMLCheck, CleanFileCountsItsKeys) {
  auto rs = check<ImageConfig>("configPrefix = \"x\"\n[debug]\nlogLevel = 3\n");
  ASSERT_EQ(rs.size(), 1U);
  EXPECT_EQ(rs[0].Status, "ok");
  EXPECT_EQ(rs[0].Title, "Config file parses");
  // Table headers count as keys: configPrefix, debug and debug.logLevel make three.
  EXPECT_EQ(rs[0].Message, "3 keys");
}

TEST_F(TOMLCheck, SyntaxErrorShowsNumberedExcerptWithMarker) {
  auto rs = check<ImageConfig>("controllerRelease = \"3.1\"\n[debug]\nlogLevel = \"debug\n");
  ASSERT_EQ(rs.size(), 1U);
  const Result& r = rs[0];
  EXPECT_EQ(r.Status, "fail");
  EXPECT_EQ(r.Title, "Config file does not parse");
  EXPECT_EQ(r.Line, 3);
  EXPECT_EQ(r.File, file_.Path);
  ASSERT_GE(r.Details.size(), 1U);
  const std::string& ex = r.Details[0];
  // The excerpt ends with the marker line and has no newline after it, so the last newline
  // separates the source lines from the marker.
  EXPECT_EQ(ex.substr(0, ex.rfind('\n')),
            "      1 | controllerRelease = \"3.1\"\n"
            "      2 | [debug]\n"
            "      3 | logLevel = \"debug");
  std::string marker = ex.substr(ex.rfind('\n') + 1);
  EXPECT_EQ(marker.find_first_not_of(' '), marker.find('^'));
  // Each source line starts with ten characters: six blanks, the digit and " | ". A caret before
  // index 10 would point into the line number instead of the text.
  EXPECT_GE(marker.find('^'), 10U);
  // Together with the check of the first non-blank above, this proves the marker is blanks
  // followed by one unbroken run of carets.
  EXPECT_EQ(marker.find_first_not_of('^', marker.find('^')), std::string::npos) << marker;
}

TEST_F(TOMLCheck, SecretsNeverReachTheExcerptOrMessage) {
  auto rs = check<ImageConfig>("[users]\npassword = \"hunter2\"\nbroken = = 1\n");
  ASSERT_EQ(rs.size(), 1U);
  ASSERT_GE(rs[0].Details.size(), 1U);
  EXPECT_NE(rs[0].Details[0].find("      2 | password = ***"), std::string::npos) << rs[0].Details[0];
  EXPECT_EQ(rs[0].Details[0].find("hunter2"), std::string::npos);

  // A parse error whose last key names a token hides every quoted text.
  TOMLFile f;
  // Filled by hand, since this part needs a chosen message, column and last key and not whatever
  // the parser would report.
  f.Path = "/x.toml";
  f.Data = "apiToken = \"abc\"\n";
  toml::ParseError pe;
  pe.message = "bad value \"s3cr3t\" near 'tail'";
  pe.line = 1;
  pe.column = 12;
  pe.lastKey = "apiToken";
  pe.usage = "  use a string  \n";
  f.Err = toml::makeParseError(pe);
  Result r = tomlErrorResult(f);
  EXPECT_EQ(r.Message, "bad value '***' near '***'");
  EXPECT_EQ(r.Key, "apiToken");
  ASSERT_EQ(r.Details.size(), 2U);
  // Column 12 is the opening quote of the value. After the ten-character prefix and eleven
  // characters of text the caret stands at index 21, under the first star, because masking leaves
  // everything before the value in place.
  EXPECT_EQ(r.Details[0], "      1 | apiToken = ***\n                     ^");
  // The usage text becomes a second detail with its surrounding blanks and newline removed.
  EXPECT_EQ(r.Details[1], "use a string");
}

TEST_F(TOMLCheck, WrongTypeNamesKeyReasonAndLine) {
  auto rs = check<ImageConfig>("# a comment\n[registrationConfig]\ndelaySeconds = \"soon\"\n");
  ASSERT_EQ(rs.size(), 1U);
  const Result& r = rs[0];
  EXPECT_EQ(r.Status, "fail");
  EXPECT_EQ(r.Title, "Config file does not parse");
  EXPECT_EQ(
      r.Message,
      "registrationConfig.delaySeconds: incompatible types: TOML value has type string; destination has type int");
  EXPECT_EQ(r.Line, 3);
  EXPECT_EQ(r.Key, "registrationConfig.delaySeconds");
  EXPECT_EQ(r.Details, std::vector<std::string>{"3 | delaySeconds = \"soon\""});
}

// An error raised while a value is converted carries a position too, and so gets the padded
// excerpt that syntax errors have. The value may appear in it because the key does not name a
// secret.
TEST_F(TOMLCheck, ValueDecoderErrorIsPositioned) {
  auto rs = check<ImageConfig>("[tunnel]\nidleTimeout = \"forever\"\n");
  ASSERT_EQ(rs.size(), 1U);
  EXPECT_EQ(rs[0].Line, 2);
  EXPECT_EQ(rs[0].Key, "tunnel.idleTimeout");
  EXPECT_NE(rs[0].Message.find("forever"), std::string::npos) << rs[0].Message;
  ASSERT_GE(rs[0].Details.size(), 1U);
  EXPECT_NE(rs[0].Details[0].find("      2 | idleTimeout = \"forever\""), std::string::npos);
}

TEST_F(TOMLCheck, UnknownKeysWithSuggestions) {
  auto rs = check<ImageConfig>(
      "delaySeconds = 5\n"
      "[tunnel]\n"
      "idelTimeout = \"5m\"\n"
      "[extra]\n"
      "a = 1\n"
      "b.c = 2\n"
      "[debug]\n"
      "zzzzzzzz = 1\n");
  auto unknown = withID(rs, "config.unknown-key");
  // The four are delaySeconds, tunnel.idelTimeout, extra and debug.zzzzzzzz. Both keys below
  // [extra] are covered by the finding for the table.
  ASSERT_EQ(unknown.size(), 4U);
  EXPECT_EQ(unknown[0].Title, "Unknown key delaySeconds");
  // A match in another table is suggested with its full path; one in the same table, as for
  // idelTimeout below, by its last segment alone.
  EXPECT_EQ(unknown[0].Message, "ignored by this version. Did you mean \"registrationConfig.delaySeconds\"?");
  EXPECT_EQ(unknown[0].Line, 1);
  EXPECT_EQ(unknown[1].Title, "Unknown key tunnel.idelTimeout");
  EXPECT_EQ(unknown[1].Message, "ignored by this version. Did you mean \"idleTimeout\"?");
  EXPECT_EQ(unknown[1].Line, 3);
  EXPECT_EQ(unknown[1].Key, "tunnel.idelTimeout");
  EXPECT_EQ(unknown[1].Status, "warn");
  EXPECT_EQ(unknown[2].Title, "Unknown key extra");  // only the top of an unknown table
  EXPECT_EQ(unknown[2].Line, 4);
  // Nothing known is close to zzzzzzzz, so the message ends without a suggestion.
  EXPECT_EQ(unknown[3].Message, "ignored by this version");
}

// Many unknown keys: the first ones each with their line, the rest counted
// in one finding; keys known elsewhere are not counted at all.
TEST_F(TOMLCheck, ManyUnknownKeysGiveABoundedReport) {
  std::string text = "configPrefix = \"x\"\n";
  for (int i = 0; i < 250; ++i) text += fmt::format("key{} = {}\n", i, i);
  text += "laterKey = 1\n";
  ImageConfig cfg;
  file_ = DecodeTOMLFile(write(text), cfg);
  UnknownKeyOptions opts;
  opts.maxListed = 100;
  // Without this predicate laterKey would be the 251st unknown key, and the summary would say 151
  // instead of 150.
  opts.knownElsewhere = [](std::string_view k) { return k == "laterKey"; };
  auto rs = CheckTOML(Context::background(), file_, imageconfig::RecordSchema<ImageConfig>::get(), {}, opts);
  auto unknown = withID(rs, "config.unknown-key");
  // One hundred listed keys and the summary, which takes the line of the first key left out.
  ASSERT_EQ(unknown.size(), 101U);
  EXPECT_EQ(unknown[99].Key, "key99");
  EXPECT_EQ(unknown[99].Line, 101);
  EXPECT_EQ(unknown[100].Title, "Unknown keys");
  EXPECT_EQ(unknown[100].Message,
            "150 more keys are ignored by this version (not listed one by one; the first is key100)");
  EXPECT_EQ(unknown[100].Line, 102);
}

// A file of many keys stops at the end of the check's time, saying so.
TEST_F(TOMLCheck, AnEndedContextCutsTheSearchShort) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += fmt::format("key{} = {}\n", i, i);
  ImageConfig cfg;
  file_ = DecodeTOMLFile(write(text), cfg);
  auto [ctx, cancel] = withCancel(Context::background());
  // Ended before the check starts, so the result does not depend on timing. That 1023 keys are
  // still looked at shows that the context is consulted at intervals and not before each key.
  cancel();
  auto rs = CheckTOML(ctx, file_, imageconfig::RecordSchema<ImageConfig>::get(), {});
  ASSERT_FALSE(rs.empty());
  const Result& last = rs.back();
  EXPECT_EQ(last.Status, "skip");
  EXPECT_EQ(last.ID, "config.parse");
  EXPECT_EQ(last.Message,
            "the time limit ended the search for unknown keys after 1023 of 5000 keys; the rest were not looked at");
  // With default options 100 findings are listed. The other 923 keys seen before the stop get no
  // summary under this ID.
  EXPECT_EQ(withID(rs, "config.unknown-key").size(), 100U);  // those listed before the end
}

// Decoding into two records reads and parses once; both see the same keys.
TEST_F(TOMLCheck, DecodingTwiceGivesTheSameAsTwoDecodes) {
  // [Debug] and LogLevel differ in case from the schema, so the lookup of debug.logLevel below
  // also proves that lines are found by folded spelling.
  const std::string text = "configPrefix = \"x\"\nbogus = 1\n[Debug]\nLogLevel = 2\n";
  imageconfig::StubImageConfig stub;
  ImageConfig full;
  DecodedTwice d = DecodeTOMLFileTwice(write(text), imageconfig::RecordSchema<imageconfig::StubImageConfig>::get(),
                                       &stub, imageconfig::RecordSchema<ImageConfig>::get(), &full);
  ASSERT_FALSE(d.first.Err) << d.first.Err;
  ASSERT_TRUE(d.second);
  EXPECT_EQ(stub.ConfigPrefix, "x");
  ImageConfig again;
  TOMLFile once = DecodeTOMLFile(write(text), again);
  EXPECT_EQ(d.second->Meta.keys.size(), once.Meta.keys.size());
  EXPECT_EQ(d.second->Meta.undecoded, once.Meta.undecoded);
  EXPECT_EQ(d.second->Line("debug.logLevel"), 4);
  EXPECT_EQ(d.first.Line("bogus"), 2);
  auto broken = DecodeTOMLFileTwice(write("x = \n"), imageconfig::RecordSchema<imageconfig::StubImageConfig>::get(),
                                    &stub, imageconfig::RecordSchema<ImageConfig>::get(), &full);
  EXPECT_TRUE(broken.first.Err);
  // A text that does not parse leaves nothing to decode a second time: the error is in first, and
  // second stays empty.
  EXPECT_FALSE(broken.second);
}

// OldFlag in the file matches debug.oldFlag in the list, so removed keys are compared without
// regard to case. The title and the fix use the list's spelling, and the message is the text given
// with the entry.
TEST_F(TOMLCheck, RemovedKeyIsNeverAlsoUnknown) {
  auto rs = check<ImageConfig>("[debug]\nlogLevel = 2\nOldFlag = true\n",
                               {{"debug.oldFlag", "the controller decides this itself now"}});
  auto removed = withID(rs, "config.removed-key");
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_EQ(removed[0].Title, "Key debug.oldFlag is no longer used");
  EXPECT_EQ(removed[0].Message, "the controller decides this itself now");
  EXPECT_EQ(removed[0].Line, 3);
  EXPECT_EQ(removed[0].Fix, "remove debug.oldFlag from " + file_.Path);
  EXPECT_TRUE(withID(rs, "config.unknown-key").empty());
  // The finding about parsing comes first even when others follow it.
  EXPECT_EQ(rs[0].ID, "config.parse");
}

TEST_F(TOMLCheck, TwoSpellingsOfOneKeyAreReportedOnce) {
  auto rs = check<ImageConfig>("configPrefix = \"a\"\nConfigPrefix = \"b\"\nCONFIGPREFIX = \"c\"\n");
  auto dups = withID(rs, "config.duplicate-key");
  // Three spellings still give one finding. It names the first two and stands on the line of the
  // second; the third is not mentioned.
  ASSERT_EQ(dups.size(), 1U);
  EXPECT_EQ(dups[0].Title, "Key configPrefix is set twice");
  EXPECT_EQ(dups[0].Message,
            "as \"configPrefix\" (line 1) and \"ConfigPrefix\" (line 2); the service keeps one of them, and which one "
            "is not defined");
  EXPECT_EQ(dups[0].Line, 2);
  EXPECT_EQ(dups[0].Key, "ConfigPrefix");
  EXPECT_EQ(dups[0].Fix, "keep one spelling of configPrefix");
}

TEST_F(TOMLCheck, ArraysOfTablesAndFreeTablesAreNotFlagged) {
  // name and Name belong to different elements of servers, so they are not two spellings of one
  // key. Everything under extra is accepted at any depth, because its field is free-form JSON.
  auto rs = check<TestConfig>(
      "configPrefix = \"p\"\n"
      "hidden = \"x\"\n"
      "[[servers]]\nname = \"a\"\nport = 1\n"
      "[[servers]]\nName = \"b\"\nport = 2\n"
      "[[mirrors]]\nurl = \"a\"\n[[mirrors]]\nurl = \"b\"\n"
      "[extra]\nanything = 1\n[extra.deeper]\nx = 2\n");
  EXPECT_TRUE(withID(rs, "config.duplicate-key").empty());
  auto unknown = withID(rs, "config.unknown-key");
  ASSERT_EQ(unknown.size(), 2U);  // a field tagged "-" is not a key
  EXPECT_EQ(unknown[0].Key, "hidden");
  EXPECT_EQ(unknown[1].Key, "mirrors");  // once, not once per element
}

TEST_F(TOMLCheck, DefinedAndLine) {
  (void)check<ImageConfig>(
      "# header \"quoted\" [x]\n"
      "[debug]\n"
      "logLevel = 1 # a = b\n"
      "[a]\n"
      "b = 1\n"
      "url = \"http://x/#frag\" # c = 1\n"
      "[tunnel]\n"
      "cert.country = \"DE\"\n");
  EXPECT_EQ(file_.Line("debug"), 2);
  EXPECT_EQ(file_.Line("a.b"), 5);
  EXPECT_EQ(file_.Line("A.B"), 5);
  EXPECT_EQ(file_.Line("tunnel.cert.country"), 8);
  EXPECT_EQ(file_.Line("a.c"), 0);
  EXPECT_TRUE(file_.Defined("debug.logLevel"));
  EXPECT_TRUE(file_.Defined("DEBUG.LOGLEVEL"));
  EXPECT_TRUE(file_.Defined("tunnel.cert.country"));
  EXPECT_FALSE(file_.Defined("debug.missing"));
  EXPECT_EQ(findKeyLine("a.b = 1\n", {"a", "b"}, equalKeys), 1);
  EXPECT_EQ(findKeyLine("x = \"#\"\ny = 2\n", {"y"}, equalKeys), 2);
  EXPECT_EQ(findKeyLine("[[servers]]\nname = 1\n", {"servers"}, equalKeys), 1);
  EXPECT_EQ(findKeyLine("[[servers]]\nname = 1\n", {"servers", "name"}, equalKeys), 2);
  // 2 << 20 is 2097152 characters, twice the longest line the scanner takes. The scan stops there,
  // and y on the next line is not found.
  EXPECT_EQ(findKeyLine(std::string(2U << 20, 'x') + "\ny = 1\n", {"y"}, equalKeys), 0);
}

// Splitting gives one segment more than there are separating dots, so even an empty key yields one
// empty segment. Blanks are kept, and only double quotes protect a dot.
TEST(TOMLParts, SplitKey) {
  struct Case {
    std::string in;
    Segments out;
  } cases[] = {
      {"", {""}},        {"a", {"a"}}, {"a.\"b.c\"", {"a", "b.c"}}, {"a . b", {"a ", " b"}}, {"'a.b'", {"'a", "b'"}},
      {"a.", {"a", ""}},
  };
  for (const auto& tc : cases) EXPECT_EQ(splitKey(tc.in), tc.out) << tc.in;
}

TEST(TOMLParts, EditDistanceAndSuggestions) {
  // A swap of neighbours counts as two edits, since there is no single step for it.
  EXPECT_EQ(editDistance("idleTimeout", "idelTimeout"), 2);
  EXPECT_EQ(editDistance("", "abc"), 3);
  EXPECT_EQ(editDistance("stra\u00dfe", "strasse"), 2);
  // Counts characters and not bytes: two replacements here, where the UTF-8 bytes would need four
  // edits.
  EXPECT_EQ(editDistance("\u00e9t\u00e9", "ete"), 2);
  KnownKeys ks = knownKeys(imageconfig::RecordSchema<ImageConfig>::get());
  EXPECT_EQ(suggestKey("tunnel.idelTimeout", ks), "idleTimeout");
  EXPECT_EQ(suggestKey("delaySeconds", ks), "registrationConfig.delaySeconds");
  EXPECT_EQ(suggestKey("tunnel.qqqqqqqq", ks), "");
  // A difference in case alone is enough for a suggestion.
  EXPECT_EQ(suggestKey("debug.loglevel", ks), "logLevel");
  KnownKeys tk = knownKeys(imageconfig::RecordSchema<TestConfig>::get());
  EXPECT_EQ(tk.arrays, std::vector<Segments>{{"servers"}});
  EXPECT_EQ(tk.free, std::vector<Segments>{{"extra"}});
}

TEST(TOMLParts, PluralAndLineText) {
  EXPECT_EQ(plural(1, "key", "keys"), "1 key");
  EXPECT_EQ(plural(0, "key", "keys"), "0 keys");
  EXPECT_EQ(plural(12, "key", "keys"), "12 keys");
  // All carriage returns at the end of a line are dropped, not just one. Line numbers start at 1,
  // and those outside the text give an empty string.
  EXPECT_EQ(lineText("a\r\r\nb\nc", 1), "a");
  EXPECT_EQ(lineText("a\nb\nc", 3), "c");
  EXPECT_EQ(lineText("a\nb", 0), "");
  EXPECT_EQ(lineText("a\nb", 3), "");
}

TEST(TOMLParts, ExcerptExpandsTabsAndGuardsItsRange) {
  // The tab becomes eight blanks. Column 6 is the x, with the tab and four characters before it,
  // so the caret comes after 10 + 8 + 4 = 22 blanks.
  EXPECT_EQ(errorExcerpt("a = 1\n\tb = x\n", 2, 6, 1),
            "      1 | a = 1\n      2 |         b = x\n" + std::string(22, ' ') + "^");
  EXPECT_EQ(errorExcerpt("a\n", 3, 1, 1), "");
  EXPECT_EQ(errorExcerpt("a\n", 0, 1, 1), "");
  // The marker keeps its requested length of three although the text has one character.
  EXPECT_EQ(errorExcerpt("a", 1, 1, 3), "      1 | a\n          ^^^");
}

TEST(TOMLParts, RedactExcerpt) {
  // A secret key loses its whole value and the comment after it, while its indentation and the
  // marker line stay.
  EXPECT_EQ(redactExcerpt("      3 |   token = \"abc\"  # x\n          ^"), "      3 |   token = ***\n          ^");
  // A suspicious line without "=" has no value to cut out, so all of its text is hidden. In a URL,
  // as below, only the password goes.
  EXPECT_EQ(redactExcerpt("      1 | [private]"), "      1 | *** (hidden: may contain a secret)");
  EXPECT_EQ(redactExcerpt("      1 | url = \"https://u:pw@h/\""), "      1 | url = \"https://u:***@h/\"");
  EXPECT_EQ(redactExcerpt("      1 | name = \"x\""), "      1 | name = \"x\"");
}

}  // namespace
}  // namespace kryvane::selfcheck
