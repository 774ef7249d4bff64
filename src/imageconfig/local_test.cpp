/*
 * Checks edits of local configuration texts at three levels: the bare line patch, a
 * LocalImageConfig in memory, and files in a temporary directory. Tests in memory load a text
 * through imageConfigFromRaw(), and the exact text after an edit tells an in-place patch, which
 * keeps comments, from a document written anew, which loses them. The file tests share a fixture
 * that gives each test its own directory and removes it afterwards. An Error is true when it holds
 * a failure, so ASSERT_FALSE around a call means that the call must succeed.
 */
#include "imageconfig/local.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/text.h"
#include "platform/buildtarget.h"
#include "platform/files.h"

namespace kryvane::imageconfig {
namespace {

namespace fs = std::filesystem;

LocalImageConfig fromText(const std::string& text) {
  auto c = imageConfigFromRaw(RawConfig{"toml", text});
  EXPECT_TRUE(c.ok()) << c.error();
  return std::move(*c);
}

// Makes one edit that has to succeed and returns the new text. On the way it parses that text
// again and compares it with doc(), so each caller also checks that the two views agree.
std::string setText(const std::string& text, const std::string& key, const std::string& value) {
  LocalImageConfig c = fromText(text);
  Error e = c.set(key, value);
  EXPECT_FALSE(e) << e;
  // The text and the document stay in step.
  auto doc = toml::parse(c.text());
  EXPECT_TRUE(doc.ok());
  if (doc.ok()) {
    EXPECT_TRUE(toml::equalTables(doc->root, c.doc()));
  }
  return c.text();
}

// Calls the patch directly, without the decoding check that set() puts behind it, so the expected
// texts show the line handling alone. An empty value stands for removal.
TEST(PatchTopLevel, KeepsTextAroundTheEdit) {
  struct Case {
    std::string name, text, key, value, want;
  };
  const Case cases[] = {
      {"insert after the last top-level line", "# comment\nFIPSModeOff = false\n\n[debug]\nlogLevel = 1\n",
       "controllerRelease", "3.13.4",
       "# comment\nFIPSModeOff = false\ncontrollerRelease = \"3.13.4\"\n\n[debug]\nlogLevel = 1\n"},
      {"only comments and tables: new first line", "# c1\n# c2\n[debug]\nlogLevel = 1\n", "configPrefix", "x",
       "configPrefix = \"x\"\n# c1\n# c2\n[debug]\nlogLevel = 1\n"},
      {"windows line ends", "a = 1\r\n\r\n[t]\r\nb = 2\r\n", "controllerRelease", "1",
       "a = 1\r\ncontrollerRelease = \"1\"\r\n\r\n[t]\r\nb = 2\r\n"},
      {"windows replace", "controllerRelease = \"0\"\r\n[t]\r\n", "controllerRelease", "1",
       "controllerRelease = \"1\"\r\n[t]\r\n"},
      {"no final line end stays so", "a = 1", "b", "x", "a = 1\nb = \"x\""},
      {"replace keeps the file's spelling", "ControllerRelease = \"1\"  # old\nx = 2\n", "ControllerRelease", "2",
       "ControllerRelease = \"2\"\nx = 2\n"},
      {"quoted key", "\"configPrefix\" = \"x\"\n", "configPrefix", "y", "configPrefix = \"y\"\n"},
      {"remove", "a = 1\nconfigPrefix = \"x\"\n# keep\n\n[t]\n", "configPrefix", "", "a = 1\n# keep\n\n[t]\n"},
      {"empty file", "", "k", "v", "k = \"v\"\n"},
      {"escapes", "a = 1\n", "k", "q\"\\\n", "a = 1\nk = \"q\\\"\\\\\\n\"\n"},
      // Windows files without a final line end: "\r" only where "\n" follows.
      {"windows, last line replaced", "# c\r\na = 1\r\nb = \"0\"", "b", "1", "# c\r\na = 1\r\nb = \"1\""},
      {"windows, inserted after the last line", "# c\r\na = 1", "b", "1", "# c\r\na = 1\r\nb = \"1\""},
      {"windows, last line removed", "# c\r\na = 1\r\nb = \"0\"", "b", "", "# c\r\na = 1"},
      {"mixed line ends: other lines untouched", "a = 1\nc = 2\r\n", "b", "x", "a = 1\nc = 2\r\nb = \"x\"\r\n"},
      // A byte-order mark stays in front and out of the scan.
      {"BOM before a header", "\xEF\xBB\xBF[debug]\r\nlogLevel = 1\r\n", "configPrefix", "p",
       "\xEF\xBB\xBF"
       "configPrefix = \"p\"\r\n[debug]\r\nlogLevel = 1\r\n"},
      {"BOM before the key",
       "\xEF\xBB\xBF"
       "configPrefix = \"a\"\n",
       "configPrefix", "b",
       "\xEF\xBB\xBF"
       "configPrefix = \"b\"\n"},
  };
  // The case name is printed on failure, since the loop gives every case the same source position.
  for (const auto& c : cases) {
    auto r = patchTopLevel(c.text, c.key, c.value);
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.text, c.want) << c.name;
  }
  // Keys are compared without regard to case, so "a" and "A" count as the same key found twice.
  // The patch refuses rather than choose a line.
  EXPECT_FALSE(patchTopLevel("a = 1\nA = 2\n", "a", "3").ok);
  // Removing a key that is not there succeeds and gives the text back as it was.
  auto same = patchTopLevel("a = 1\n", "b", "");
  EXPECT_TRUE(same.ok);
  EXPECT_EQ(same.text, "a = 1\n");
}

TEST(LocalImageConfig, SetKeepsLayoutAndSpelling) {
  EXPECT_EQ(setText("# comment\nFIPSModeOff = false\n\n[debug]\nlogLevel = 1\n", "controllerRelease", "3.13.4"),
            "# comment\nFIPSModeOff = false\ncontrollerRelease = \"3.13.4\"\n\n[debug]\nlogLevel = 1\n");
  // The lookup falls back to a match without regard to case, so the edit lands on the file's
  // "ControllerRelease" and adds no second spelling.
  LocalImageConfig c = fromText("ControllerRelease = \"1\"\n");
  ASSERT_FALSE(c.set("controllerRelease", "2"));
  EXPECT_EQ(c.text(), "ControllerRelease = \"2\"\n");
  EXPECT_EQ(c.Config.ControllerRelease, "2");
}

// Two lines match the key, so the patch refuses and the document is encoded again, which drops the
// comment. The exact spelling is the one edited; the other keeps its "b".
TEST(LocalImageConfig, TwoSpellingsOfTheKeyReencode) {
  LocalImageConfig c = fromText("# gone\nconfigPrefix = \"a\"\nConfigPrefix = \"b\"\n");
  ASSERT_FALSE(c.set("configPrefix", "z"));
  EXPECT_EQ(c.text(), "ConfigPrefix = \"b\"\nconfigPrefix = \"z\"\n");
  EXPECT_EQ(c.Config.ConfigPrefix, "z");
}

TEST(LocalImageConfig, WindowsEditedFilesKeepTheirComments) {
  // Edits stay in place: comments, blank lines and CRLF survive.
  const std::string crlf = "# site settings\r\n\r\nFIPSModeOff = false\r\ncontrollerRelease = \"1\"";
  // The replaced line is the last one and has no line end, so it must not gain a "\r".
  EXPECT_EQ(setText(crlf, "controllerRelease", "2"),
            "# site settings\r\n\r\nFIPSModeOff = false\r\ncontrollerRelease = \"2\"");
  // Here the old last line is followed by a new one and gets "\r\n", while the inserted line
  // becomes the last and gets nothing.
  EXPECT_EQ(setText(crlf, "configPrefix", "p"),
            "# site settings\r\n\r\nFIPSModeOff = false\r\ncontrollerRelease = \"1\"\r\nconfigPrefix = \"p\"");
  // No top-level key exists, so the new line becomes the first one, but behind the byte-order
  // mark, which has to stay at offset 0.
  const std::string bom = "\xEF\xBB\xBF# comment\n[debug]\nlogLevel = 1\n";
  EXPECT_EQ(setText(bom, "controllerRelease", "3"),
            "\xEF\xBB\xBF"
            "controllerRelease = \"3\"\n# comment\n[debug]\nlogLevel = 1\n");
}

TEST(LocalImageConfig, EditsReachTheSpellingTheDecoderReads) {
  // Two case spellings and no exact one: the decoder keeps the last in key
  // order, and every edit goes there.
  const std::string text = "CONFIGPREFIX = \"a\"\nConfigPrefix = \"b\"\n";
  LocalImageConfig c = fromText(text);
  EXPECT_EQ(c.Config.ConfigPrefix, "b");
  ASSERT_FALSE(c.set("configPrefix", "z"));
  EXPECT_EQ(c.Config.ConfigPrefix, "z");
  // Removal erases every spelling. Taking out only "ConfigPrefix" would bring the value "a" of the
  // other line back into Config.
  ASSERT_FALSE(c.override("configPrefix", "default"));
  EXPECT_EQ(c.Config.ConfigPrefix, "");
  EXPECT_EQ(c.text(), "");  // every spelling removed

  // The same two spellings once more, now through amend(), which edits the document and never
  // tries a line patch.
  LocalImageConfig d = fromText(text);
  ConfigAmendment a;
  ASSERT_FALSE(decodeJSON(R"({"field":"configPrefix","value":"q","priority":true})", a));
  ASSERT_FALSE(d.amend({a}));
  EXPECT_EQ(d.Config.ConfigPrefix, "q");
  // A null value removes the field, and as with set() no spelling may be left behind.
  ASSERT_FALSE(decodeJSON(R"({"field":"configPrefix","value":null,"priority":true})", a));
  ASSERT_FALSE(d.amend({a}));
  EXPECT_EQ(d.Config.ConfigPrefix, "");
  EXPECT_EQ(d.doc().size(), 0u);
}

TEST(LocalImageConfig, SetNeverLeavesTextThatDoesNotDecode) {
  // Inline tables 130 deep read fine, but the writer's layout would name
  // them in a header of 131 parts. The patch cannot be used (two
  // spellings), so set fails and keeps the file as it was.
  std::string deep = "x = ";
  // Builds x = {a = {a = ... 1}} with 130 opening braces; the line after the loop closes them and
  // adds the two spellings that rule out a patch.
  for (int i = 0; i < 130; ++i) deep += "{a = ";
  deep += "1" + std::string(130, '}') + "\nk = \"1\"\nK = \"2\"\n";
  LocalImageConfig c = fromText(deep);
  Error e = c.set("k", "3");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("the local configuration with k set does not decode"), std::string::npos) << e;
  EXPECT_EQ(c.text(), deep);
  // set() replaces the document and the text only after the new text has parsed, so a failure at
  // that step leaves both as they were.
  EXPECT_TRUE(toml::sameDoc(c.text(), c.doc()));
}

TEST(LocalImageConfig, PatchThatChangesOtherValuesIsRejected) {
  // The key line sits inside a multi-line string; patching it would change
  // the string, so the whole document is written anew.
  const std::string text = "x = \"\"\"\nconfigPrefix = \"a\"\n\"\"\"\n";
  LocalImageConfig c = fromText(text);
  ASSERT_FALSE(c.set("configPrefix", "b"));
  auto doc = toml::parse(c.text());
  ASSERT_TRUE(doc.ok());
  // TOML drops the line break right after the opening quotes, so the string starts at
  // "configPrefix". It still holds "a", which shows that the line inside it was not touched.
  EXPECT_EQ(doc->root.at("x").asString(), "configPrefix = \"a\"\n");
  EXPECT_EQ(doc->root.at("configPrefix").asString(), "b");
}

TEST(LocalImageConfig, KeyThatIsATableLaterInTheFile) {
  // Replacing a table by a string cannot be done in place.
  LocalImageConfig c = fromText("x = 1\n\n[other]\na = 1\n");
  // A patch would add other = "p" above a "[other]" header that is still there, defining the key
  // twice. The document is written anew instead, and the string takes the place of the table.
  ASSERT_FALSE(c.set("other", "p"));
  EXPECT_EQ(c.text(), "other = \"p\"\nx = 1\n");
  // A key of the same name inside a table is left alone.
  EXPECT_EQ(setText("[t]\nconfigPrefix = \"in table\"\n", "configPrefix", "top"),
            "configPrefix = \"top\"\n[t]\nconfigPrefix = \"in table\"\n");
}

TEST(LocalImageConfig, UnchangedValueAndOverride) {
  LocalImageConfig c = fromText("configPrefix = \"x\"\nk = \"\"\n");
  // Setting the value already present returns before any patch, so the text stays identical and no
  // write is due.
  ASSERT_FALSE(c.set("configPrefix", "x"));
  EXPECT_FALSE(c.changed());
  // The key exists and its value equals the empty argument, so the equality check returns before
  // the removal is reached.
  ASSERT_FALSE(c.set("k", ""));  // an empty string value is not removed
  EXPECT_FALSE(c.changed());
  ASSERT_FALSE(c.set("missing", ""));
  EXPECT_FALSE(c.changed());
  // For override() an empty value means "no override", unlike set(), where it removes an existing
  // key. Only "default" removes here.
  ASSERT_FALSE(c.override("configPrefix", ""));
  EXPECT_FALSE(c.changed());
  ASSERT_FALSE(c.override("configPrefix", "default"));
  EXPECT_EQ(c.text(), "k = \"\"\n");
  EXPECT_EQ(c.Config.ConfigPrefix, "");
  EXPECT_TRUE(c.changed());
  ASSERT_FALSE(c.override("controllerSubvariant", "gpu"));
  EXPECT_EQ(c.Config.ControllerSubvariant, "gpu");
  // The raw form carries the edited text, not the last saved one.
  EXPECT_EQ(c.toRaw().Data, c.text());
  EXPECT_EQ(c.toRaw().Format, "toml");
}

// The edited text is valid TOML but a string does not fit the field. set() reports the error after
// it has replaced text and document, so the edit stays, while Config keeps its last good values. A
// caller can't take an error from set() to mean that nothing changed.
TEST(LocalImageConfig, SetOfAWronglyTypedFieldKeepsTheEdit) {
  LocalImageConfig c = fromText("configPrefix = \"p\"\n");
  Error e = c.set("FIPSModeOff", "yes");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("incompatible types"), std::string::npos) << e;
  EXPECT_EQ(c.text(), "configPrefix = \"p\"\nFIPSModeOff = \"yes\"\n");
  EXPECT_EQ(c.Config.ConfigPrefix, "p");  // the last good decoding
}

// Loading can fail at three points, each with its own message: the format name, the TOML syntax,
// and the type of a field. The type error names the line and the dotted key, so the position must
// survive the decoding into the record.
TEST(LocalImageConfig, RawFormatAndDecodeErrors) {
  auto j = imageConfigFromRaw(RawConfig{"json", "{}"});
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().text(), "unsupported local configuration format \"json\"");
  auto bad = imageConfigFromRaw(RawConfig{"toml", "a = \n"});
  ASSERT_FALSE(bad.ok());
  // rfind() with position 0 can match only at the start, so this compares a prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(bad.error().text().rfind("failed to decode local configuration: toml: line 1", 0), 0u) << bad.error();
  auto typed = imageConfigFromRaw(RawConfig{"toml", "[registrationConfig]\ndelaySeconds = 1.5\n"});
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().text(),
            "failed to decode local configuration: toml: line 2 (last key \"registrationConfig.delaySeconds\"): "
            "incompatible types: TOML value has type float; destination has type int");
}

// Gives each test a fresh directory under the system's temporary one, with helpers that bypass the
// code under test.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("localcfg-" + std::to_string(rd()));
    // create_directory() returns false for a directory that already exists. dir_ is set only after
    // this check, so TearDown() never deletes a directory that the test did not make.
    ASSERT_TRUE(fs::create_directory(dir));
    dir_ = dir.string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode keeps line ends as given on every platform. The temporary stream closes at the end
  // of the statement, so the data is in the file before the next step reads it.
  void put(const std::string& name, const std::string& s) const {
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << s;
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  [[nodiscard]] std::string get(const std::string& name) const {
    std::ifstream in(fs::path(dir_) / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(LocalFiles, ReadOverrideWriteOnlyWhenChanged) {
  const std::string text = "# site\nconfigPrefix = \"x\"\n\n# tables\n[debug]\nlogLevel = 2\n";
  put("controller.toml", text);
  auto c = readLocalConfig(dir_, "");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->Config.ConfigPrefix, "x");
  ASSERT_FALSE(c->override("configPrefix", "default"));
  ASSERT_FALSE(writeLocalConfig(*c, dir_, ""));
  EXPECT_EQ(get("controller.toml"), "# site\n\n# tables\n[debug]\nlogLevel = 2\n");
  // A successful write copies the text to the saved one, and that is what the next
  // writeLocalConfig() compares with.
  EXPECT_FALSE(c->changed());
  // Nothing changed since: the file is not written again.
  put("controller.toml", "other");
  ASSERT_FALSE(writeLocalConfig(*c, dir_, ""));
  EXPECT_EQ(get("controller.toml"), "other");
  // A single entry also shows that the atomic replacement left no helper file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(LocalFiles, PrefixedFileAndMissingFile) {
  put("site1-controller.toml", "controllerRelease = \"9\"\n");
  auto c = readLocalConfig(dir_, "site1");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->Config.ControllerRelease, "9");
  auto missing = readLocalConfig(dir_, "");
  ASSERT_FALSE(missing.ok());
  const std::string path = (fs::path(dir_) / "controller.toml").string();
  // The added context must keep the cause recognisable, so that callers can tell a missing file
  // from other failures without reading the message.
  EXPECT_TRUE(missing.error().is(platform::errNotExist())) << missing.error();
  EXPECT_TRUE(missing.error().text().starts_with("failed to read config file '" + path + "': open " + path + ": "))
      << missing.error();
  // The tail of the message comes from the operating system, so it is compared in full only where
  // its wording is known.
  if (!platform::builtForWindows) {
    EXPECT_EQ(missing.error().text(),
              "failed to read config file '" + path + "': open " + path + ": no such file or directory");
  }
  EXPECT_EQ(localConfigFileName("toml", ""), "controller.toml");
  EXPECT_EQ(localConfigFileName("toml", "p"), "p-controller.toml");
}

TEST_F(LocalFiles, PrefixesStayInTheConfigurationDirectory) {
  put("ok-controller.toml", "controllerRelease = \"1\"\n");
  EXPECT_FALSE(checkConfigPrefix("ok"));
  // A single dot is allowed; only two in a row are refused.
  EXPECT_FALSE(checkConfigPrefix("site.1"));
  for (const std::string& bad :
       std::vector<std::string>{"../x", "..", "a/b", "a\\b", "/etc/kryvane", "C:x", std::string("a\0b", 3)}) {
    // The NUL case in the list is built with an explicit length, because a plain literal would end
    // at the NUL and test just "a".
    Error e = checkConfigPrefix(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.text().rfind("invalid configuration prefix " + quote(bad), 0), 0u) << e;
    auto r = readLocalConfig(dir_, bad);
    ASSERT_FALSE(r.ok()) << bad;
    // Reading and writing return the very error of checkConfigPrefix(), with no "failed to read"
    // in front, which shows that they stop before a path is built.
    EXPECT_EQ(r.error().text(), e.text());
    EXPECT_EQ(writeLocalConfigFormat("x = 1\n", dir_, bad, "toml").text(), e.text());
  }
  // Nothing was written anywhere: the directory holds its one file, and the
  // parent no "x-controller.toml".
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // Joined unchecked, "../x" would have named exactly this file.
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "x-controller.toml"));
}

TEST_F(LocalFiles, NewFileMode0700AndExistingModeKept) {
  if (platform::builtForWindows) {
    GTEST_SKIP() << "Windows files have no mode bits: a new file takes its folder's inherited ACL";
  }
  // No such file exists yet, so the bits 0700 of the writer apply.
  ASSERT_FALSE(writeLocalConfigFormat("a = 1\n", dir_, "new", "toml"));
  EXPECT_EQ(fs::status(fs::path(dir_) / "new-controller.toml").permissions() & fs::perms::all, fs::perms::owner_all);
  put("controller.toml", "a = 1\n");
  fs::permissions(fs::path(dir_) / "controller.toml",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_FALSE(writeLocalConfigFormat("a = 2\n", dir_, "", "toml"));
  // The file was set to 0640 beforehand; the replacement has to keep that and not fall back to
  // 0700.
  EXPECT_EQ(fs::status(fs::path(dir_) / "controller.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(LocalFiles, FailedWriteKeepsSavedAndRetries) {
  put("controller.toml", "a = 1\n");
  auto c = readLocalConfig(dir_, "");
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->set("configPrefix", "p"));
  // This directory is never created, so the write has to fail.
  const std::string gone = dir_ + "/gone";
  Error e = writeLocalConfig(*c, gone, "");
  ASSERT_TRUE(e);
  const std::string target = (fs::path(gone) / "controller.toml").string();
  EXPECT_EQ(e.text().rfind("failed to wrte config file '" + target + "': ", 0), 0u) << e;
  // The saved text is updated only after a write succeeds. The edit therefore still counts as
  // unsaved, and the second call below writes it instead of returning early.
  EXPECT_TRUE(c->changed());
  ASSERT_FALSE(writeLocalConfig(*c, dir_, ""));
  EXPECT_EQ(get("controller.toml"), "a = 1\nconfigPrefix = \"p\"\n");
}

TEST_F(LocalFiles, ReadAmendAndSave) {
  const std::string text = "# comment\nFIPSModeOff = false\n[registrationConfig]\ndelaySeconds = 0\n";
  put("controller.toml", text);
  // The file already holds 0, so the document stays equal and amend() returns before encoding.
  // Encoding it anyway would lose the comment.
  ConfigAmendment none{"registrationConfig.delaySeconds", Json(0.0), false};
  auto same = readAmendAndSaveLocalConfig(dir_, "", {none});
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(get("controller.toml"), text);  // nothing changed: comments kept

  // The amendment brings 30.0 as a JSON number, but the text must show the integer 30: the field
  // is an int, and a TOML float there would not decode.
  ConfigAmendment a{"registrationConfig.delaySeconds", Json(30.0), false};
  auto c = readAmendAndSaveLocalConfig(dir_, "", {a});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->Config.RegistrationConfig.DelaySeconds, 30);
  // Amendments write the whole document in the writer's layout, so the comment goes, and a blank
  // line and an indent appear.
  EXPECT_EQ(get("controller.toml"), "FIPSModeOff = false\n\n[registrationConfig]\n  delaySeconds = 30\n");
  // The returned value comes from a second read of the file, so its text and its saved text are
  // the same.
  EXPECT_FALSE(c->changed());

  // The first read fails for a prefix without a file, and that error is returned before anything
  // is amended or written.
  auto missing = readAmendAndSaveLocalConfig(dir_, "nope", {a});
  ASSERT_FALSE(missing.ok());
}

}  // namespace
}  // namespace kryvane::imageconfig
