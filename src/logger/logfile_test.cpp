#include "logger/logfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "platform/buildtarget.h"
#include "platform/files.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace kryvane::logger {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

// Rotation starts each new file with a note of one line.
bool isNote(const std::string& line) { return line.find(rotationMark()) != std::string::npos; }
// The text without its first line when that is the rotation's note.
std::string withoutNote(const std::string& text) {
  size_t nl = text.find('\n');
  return nl != std::string::npos && isNote(text.substr(0, nl)) ? text.substr(nl + 1) : text;
}

class LogFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string path_ = dir_.file("controller.log");

  std::shared_ptr<Writer> open(int64_t maxBytes, int oldFiles) {
    auto w = openLogFile(path_, LogFileLimits{maxBytes, oldFiles});
    EXPECT_TRUE(w.ok()) << w.error();
    return w.ok() ? *w : nullptr;
  }

  // All kept lines, oldest file first.
  std::vector<std::string> keptLines(int oldFiles) {
    std::vector<std::string> out;
    for (int k = oldFiles; k >= 0; --k) {
      std::string p = k == 0 ? path_ : rotatedLogFile(path_, k);
      if (!fs::exists(p)) {
        continue;
      }
      std::string text = readFile(p);
      EXPECT_TRUE(text.empty() || text.back() == '\n') << p << " ends inside a line";
      size_t start = 0;
      for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        if (!(start == 0 && isNote(text.substr(0, nl)))) out.push_back(text.substr(start, nl - start));
        start = nl + 1;
      }
    }
    return out;
  }
};

std::string numbered(int i) {
  return "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 50), '.') + "\n";
}

TEST_F(LogFileTest, AStartEmptiesTheLogAndLeavesOldFilesAlone) {
  writeFile(path_, "old run\n");
  writeFile(rotatedLogFile(path_, 1), "older\n");
  writeFile(rotatedLogFile(path_, 7), "beyond the kept count\n");
  auto w = open(1024, 5);
  EXPECT_EQ(readFile(path_), "");
  EXPECT_EQ(readFile(rotatedLogFile(path_, 1)), "older\n");
  EXPECT_EQ(readFile(rotatedLogFile(path_, 7)), "beyond the kept count\n");
}

TEST_F(LogFileTest, NewFilesAreForTheOwnerOnly) {
  if (platform::builtForWindows) {
    GTEST_SKIP() << "Windows files have no mode bits: a new log file takes its folder's inherited ACL";
  }
  auto w = open(64, 2);
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(w->write(numbered(i)));
  }
  for (const std::string& p : {path_, rotatedLogFile(path_, 1)}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << p;
  }
}

// Someone else has the log open (another writer, or a reader such as the
// self-check): the log is still renamed away and nothing is lost.
TEST_F(LogFileTest, AnotherOpenHandleDoesNotStopTheRotation) {
  auto w = open(64, 10);  // a file per line or two: the rotation's note fills most
  auto other = platform::openFileWriter(path_, platform::OpenMode::Append);
  ASSERT_TRUE(other.ok()) << other.error();
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(w->write(numbered(i)));
  }
  ASSERT_TRUE(fs::exists(rotatedLogFile(path_, 1)));
  std::vector<std::string> kept = keptLines(10);
  ASSERT_EQ(kept.size(), 10U);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(kept[static_cast<size_t>(i)] + "\n", numbered(i));
  }
}

TEST_F(LogFileTest, RotationKeepsWholeLinesInOrderWithinTheLimit) {
  const int64_t limit = 16384;
  // Batches of several lines, as the logger writes them.
  for (int batchSize : {1, 7, 100}) {
    auto w = open(limit, 50);
    int next = 0;
    for (int b = 0; b < 60; ++b) {
      std::string batch;
      for (int i = 0; i < batchSize; ++i) {
        batch += numbered(next++);
      }
      ASSERT_FALSE(w->write(batch)) << "batch " << b;
    }
    std::vector<std::string> kept = keptLines(50);
    ASSERT_EQ(kept.size(), static_cast<size_t>(next)) << "batch size " << batchSize;
    for (int i = 0; i < next; ++i) {
      ASSERT_EQ(kept[static_cast<size_t>(i)] + "\n", numbered(i));
    }
    for (int k = 0; k <= 50; ++k) {
      std::string p = k == 0 ? path_ : rotatedLogFile(path_, k);
      if (fs::exists(p)) {
        EXPECT_LE(static_cast<int64_t>(fs::file_size(p)), limit) << p;
        fs::remove(p);
      }
    }
  }
}

TEST_F(LogFileTest, TheOldestFilesGoAndDiskUseStaysBounded) {
  const int64_t limit = 2048;
  const int oldFiles = 3;
  auto w = open(limit, oldFiles);
  int next = 0;
  while (next < 5000) {
    ASSERT_FALSE(w->write(numbered(next++)));
  }
  uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    total += e.file_size();
  }
  EXPECT_LE(total, static_cast<uintmax_t>(limit * (oldFiles + 1)));
  EXPECT_FALSE(fs::exists(rotatedLogFile(path_, oldFiles + 1)));
  // What is kept is the newest part, without a gap.
  std::vector<std::string> kept = keptLines(oldFiles);
  ASSERT_GT(kept.size(), 50U);
  int first = next - static_cast<int>(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i] + "\n", numbered(first + static_cast<int>(i)));
  }
}

TEST_F(LogFileTest, ALineLongerThanTheLimitGetsAFileOfItsOwn) {
  auto w = open(100, 5);
  std::string huge(250, 'h');
  ASSERT_FALSE(w->write("a\n" + huge + "\nb\n"));
  EXPECT_EQ(readFile(rotatedLogFile(path_, 2)), "a\n");  // the first file: begun by the start, no note
  EXPECT_EQ(withoutNote(readFile(rotatedLogFile(path_, 1))), huge + "\n");
  EXPECT_EQ(withoutNote(readFile(path_)), "b\n");
}

TEST_F(LogFileTest, ALineWrittenInPiecesIsNotSplitAcrossFiles) {
  auto w = open(20, 5);
  ASSERT_FALSE(w->write("0123456789012345\n"));
  ASSERT_FALSE(w->write("abc"));
  ASSERT_FALSE(w->write("def"));  // past the limit, but inside a started line
  ASSERT_FALSE(w->write("ghi\nnext\n"));
  EXPECT_EQ(readFile(rotatedLogFile(path_, 1)), "0123456789012345\nabcdefghi\n");
  EXPECT_EQ(withoutNote(readFile(path_)), "next\n");
}

TEST_F(LogFileTest, NoLimitMeansOneFileThatGrows) {
  auto w = open(0, 5);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(w->write(numbered(i)));
  }
  EXPECT_FALSE(fs::exists(rotatedLogFile(path_, 1)));
  EXPECT_EQ(keptLines(0).size(), 2000U);
}

TEST_F(LogFileTest, NoOldFilesMeansTheLogIsEmptiedAtTheLimit) {
  auto w = open(64, 0);
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(w->write(numbered(i)));
  }
  EXPECT_FALSE(fs::exists(rotatedLogFile(path_, 1)));
  EXPECT_LE(fs::file_size(path_), 64U);  // emptied, not rotated: no note
  EXPECT_EQ(keptLines(0).back() + "\n", numbered(99));
}

// A rotation that cannot rename (here: .1 is a directory that is not
// empty) keeps writing into the log and says so; past twice the limit the
// log is emptied so the disk stays bounded.
TEST_F(LogFileTest, AStuckRotationKeepsTheLogBounded) {
  testsupport::LogCapture capture;
  fs::create_directories(rotatedLogFile(path_, 1) + "/x");
  const int64_t limit = 1000;
  auto w = open(limit, 1);
  for (int i = 0; i < 500; ++i) {
    ASSERT_FALSE(w->write(numbered(i)));
    ASSERT_LE(static_cast<int64_t>(fs::file_size(path_)), 2 * limit + 100) << "line " << i;
  }
  const std::string log = capture.text();
  // The logged messages, as JSON-decoded text: on Windows the path holds
  // backslashes, which the JSON line escapes. Messages are lower-cased.
  std::string lowerPath = path_;
  std::transform(lowerPath.begin(), lowerPath.end(), lowerPath.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  int failed = 0;
  int emptied = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::string data = nlohmann::json::parse(line)["data"];
    if (data.starts_with("failed to rotate log file " + lowerPath + ": ")) {
      ++failed;
      emptied += data.ends_with("; emptied it instead") ? 1 : 0;
    }
  }
  EXPECT_GT(failed, emptied) << log;
  EXPECT_GT(emptied, 0) << log;
  EXPECT_EQ(keptLines(0).back() + "\n", numbered(499));
  EXPECT_TRUE(fs::is_directory(rotatedLogFile(path_, 1)));
}

// The note tells a reader that .1 holds the lines just before: a rotation
// writes it, a start (which empties the log) and a failed rotation do not.
TEST_F(LogFileTest, OnlyARotationNotesItsRotatedFile) {
  auto w = open(64, 2);
  EXPECT_EQ(readFile(path_), "");
  ASSERT_FALSE(w->write(numbered(1)));
  ASSERT_FALSE(w->write(std::string(70, 'x') + "\n"));
  const std::string text = readFile(path_);
  const std::string first = text.substr(0, text.find('\n'));
  ASSERT_TRUE(isNote(first)) << text;
  auto j = nlohmann::json::parse(first);
  EXPECT_EQ(j["log_level"], "Info");
  EXPECT_EQ(j["data"], std::string(rotationNote) + "controller.log.1");
  EXPECT_EQ(withoutNote(text), std::string(70, 'x') + "\n");
  EXPECT_EQ(readFile(rotatedLogFile(path_, 1)), numbered(1));
  w.reset();
  w = open(64, 2);  // a start
  EXPECT_EQ(readFile(path_), "");
}

TEST_F(LogFileTest, AnUnopenableLogIsAnError) {
  auto w = openLogFile(dir_.file("missing/controller.log"), LogFileLimits{});
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().text().find("missing/controller.log"), std::string::npos);
}

}  // namespace
}  // namespace kryvane::logger
