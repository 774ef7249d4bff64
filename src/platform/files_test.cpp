#include "platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

namespace kryvane::platform {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, made with the standard library only so the
// fixture itself does not depend on the facility under test.
class PortableFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("files-test-" + std::to_string(rd()));
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }
  [[nodiscard]] size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  // The UTF-8 text of a path below the directory.
  [[nodiscard]] std::string at(std::string_view name) const {
    auto p = dir_ / fs::path(std::u8string(name.begin(), name.end()));
    auto u8 = p.u8string();
    return {u8.begin(), u8.end()};
  }
  fs::path dir_;
};

TEST_F(PortableFilesTest, ReadMissingFileIsNotExistAndNamesThePath) {
  auto p = at("nope");
  auto r = readFile(p);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errNotExist()));
  EXPECT_EQ(r.error().text().rfind("open " + p + ": ", 0), 0u) << r.error();
}

TEST_F(PortableFilesTest, WriteIntoMissingDirectoryFails) {
  Error err = writeFileAtomic(at("no/x.toml"), "x", 0700);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(errNotExist()));
  EXPECT_EQ(entries(), 0u);
}

// Names that a wrong conversion or quoting would change: blanks, quotes,
// characters outside ASCII (Latin, Cyrillic, CJK, and one outside the
// basic plane, which takes a surrogate pair in UTF-16).
TEST_F(PortableFilesTest, AwkwardNamesKeepTheirSpelling) {
  const char* names[] = {
      "with space.toml",        "it's.toml", "ünïcödé.toml",
      "файл конфигурации.toml", "設定.toml", "emoji-\xF0\x9F\x94\x91.toml",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string p = at(name);
    ASSERT_FALSE(writeFileAtomic(p, std::string("content of ") + name, 0644));
    auto r = readFile(p);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, std::string("content of ") + name);
    // The file on disk has exactly that name.
    EXPECT_TRUE(fs::exists(dir_ / fs::path(std::u8string(name, name + std::char_traits<char>::length(name)))));
  }
  EXPECT_EQ(entries(), std::size(names));
}

TEST_F(PortableFilesTest, ReplaceLeavesOnlyTheNewContent) {
  const std::string p = at("controller.toml");
  ASSERT_FALSE(writeFileAtomic(p, "one\n", 0644));
  ASSERT_FALSE(writeFileAtomic(p, "two\n", 0644));
  EXPECT_EQ(*readFile(p), "two\n");
  EXPECT_EQ(entries(), 1u);  // no temporary file left
}

TEST_F(PortableFilesTest, ReplacingADirectoryFailsAndLeavesNothingBehind) {
  fs::create_directory(dir_ / "taken");
  Error err = writeFileAtomic(at("taken"), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(at("taken")), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(PortableFilesTest, StatusAndTailOfAFile) {
  const std::string path = at("log ü.txt");
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_FALSE(writeFileAtomic(path, text, 0644));
  const auto before = std::chrono::system_clock::now() - std::chrono::minutes(5);

  auto st = statFile(path);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->size, static_cast<int64_t>(text.size()));
  EXPECT_TRUE(st->regular);
  EXPECT_GT(st->modTime, before);
  EXPECT_LT(st->modTime, std::chrono::system_clock::now() + std::chrono::minutes(5));

  FileInfo info;
  auto tail = readFileTail(path, 20, &info);
  ASSERT_TRUE(tail.ok()) << tail.error();
  EXPECT_EQ(*tail, text.substr(text.size() - 20));
  EXPECT_EQ(info.size, st->size);
  auto whole = readFileTail(path, int64_t{1} << 40, nullptr);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(*whole, text);

  auto dir = statFile(at(""));
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_FALSE(dir->regular);

  auto missing = readFileTail(at("nope"), 10, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(errNotExist())) << missing.error();
  EXPECT_TRUE(missing.error().text().starts_with("open ")) << missing.error();
  EXPECT_TRUE(statFile(at("nope")).error().is(errNotExist()));
}

// A directory where a file is expected says so on both systems, not
// "permission denied" (Windows refuses to open it with "access denied").
TEST_F(PortableFilesTest, ReadingADirectorySaysItIsOne) {
  ASSERT_FALSE(writeFileAtomic(at("inside"), "x", 0644));  // no directory of size 0
  const std::string d = dir_.string();
  for (const auto& r : {readFile(d), readFileTail(d, 10, nullptr)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "read " + d + ": is a directory");
    EXPECT_FALSE(r.error().is(errPermission()));
  }
}

}  // namespace
}  // namespace kryvane::platform
