/*
 * Exercises the standard writers, file writers in both open modes and the plain line logger. File
 * contents are read back from disk after each writer's scope closes, and logger output is caught
 * by redirecting its process-wide destination.
 */
#include "platform/console.h"
#include "platform/clock.h"
#include "platform/files.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <sstream>

#include "support/capture.h"

namespace kryvane::platform {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Console, StandardWritersAreSingletons) {
  EXPECT_EQ(standardOutput().get(), standardOutput().get());
  EXPECT_NE(standardOutput().get(), standardError().get());
}

TEST(Console, FileWriterTruncatesOrAppends) {
  std::string path = ::testing::TempDir() + "/console_test.log";
  {
    auto w = openFileWriter(path, OpenMode::Truncate);
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_FALSE((*w)->write("one\n"));
  }
  {
    auto w = openFileWriter(path, OpenMode::Append);
    ASSERT_FALSE((*w)->write("two\n"));
  }
  EXPECT_EQ(readAll(path), "one\ntwo\n");
  {
    // Opening alone must empty the file, so nothing is written before the next read expects "".
    auto w = openFileWriter(path, OpenMode::Truncate);
    ASSERT_TRUE(w.ok());
  }
  EXPECT_EQ(readAll(path), "");
  EXPECT_FALSE(openFileWriter("/nonexistent-dir/x.log", OpenMode::Append).ok());
}

TEST(Console, PlainLogPrefixesLocalTime) {
  auto cap = std::make_shared<testsupport::CaptureWriter>();
  setPlainLogDestination(cap);
  plainLog("[Info] hello");
  // The destination is shared by the whole process, so it goes back to standard error before the
  // check.
  setPlainLogDestination(nullptr);
  EXPECT_TRUE(RE2::FullMatch(cap->text(), R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Info\] hello\n)")) << cap->text();
}

}  // namespace
}  // namespace kryvane::platform
