/*
 * Drives LineAssembler with input cut into pieces of different sizes and checks what comes out
 * through the emit callback. The bytes travel from runs, which feeds and collects, to joined, and
 * where single lines matter on to lines, which splits them again. Joining comes first because
 * where one run stops depends on the piece size, while the joined bytes must not.
 */
#include "logger/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kryvane::logger {
namespace {

// Feeds `input` in pieces of `step` bytes (0: all at once) and collects
// every run handed on, after checking that each one ends a line.
std::vector<std::string> runs(LineAssembler& a, std::string_view input, size_t step, bool finish = true) {
  // The assembler is the caller's, so bytes held after a call with finish false start the next
  // call's first line.
  std::vector<std::string> out;
  auto emit = [&](std::string_view h, std::string_view t) {
    std::string run = std::string(h) + std::string(t);
    EXPECT_FALSE(run.empty());
    EXPECT_EQ(run.back(), '\n') << run;
    if (!h.empty() && !t.empty()) {
      EXPECT_EQ(t.find('\n'), t.size() - 1) << "held bytes go out with their own line only";
    }
    // Copied because the views may point into the held bytes, which the assembler clears once the
    // callback returns.
    out.push_back(run);
  };
  if (step == 0) {
    a.feed(input, emit);
  } else {
    for (size_t i = 0; i < input.size(); i += step) {
      a.feed(input.substr(i, step), emit);
    }
  }
  if (finish) {
    a.finish(emit);
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& r : v) {
    s += r;
  }
  return s;
}

// The stream handed on, line by line.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl = s.find('\n'); nl != std::string::npos; nl = s.find('\n', start)) {
    out.push_back(s.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  // Without this check, bytes after the last line end would be dropped silently.
  EXPECT_EQ(start, s.size()) << "a run did not end with a line end";
  return out;
}

TEST(LineAssembler, BytesPassUnchangedWhateverThePieces) {
  // The NUL is appended as a one-character string, since inside a literal it would end the text
  // early. Every line stays under 256 bytes, so no marker is added.
  const std::string text = std::string("{\"level\":\"info\",\"msg\":\"<b> {{x}} &\"}\n") + "not json at all\r\n" +
                           "bad utf-8 \xff\xfe\xc3 and a NUL " + std::string(1, '\0') + "\n\n" + "\xe2\x82\xac euro\n";
  for (size_t step : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
    LineAssembler a(256);
    EXPECT_EQ(joined(runs(a, text, step)), text) << "step " << step;
    EXPECT_EQ(a.held(), 0U);
  }
}

TEST(LineAssembler, AnUnfinishedLineIsHeldUntilItEndsOrTheStreamDoes) {
  LineAssembler a(256);
  EXPECT_TRUE(runs(a, "first half", 0, false).empty());
  EXPECT_EQ(a.held(), 10U);
  // Only the ended line comes out; "next" stays held for the following call.
  EXPECT_EQ(runs(a, " second half\nnext", 0, false), std::vector<std::string>{"first half second half\n"});
  // The stream ends without a line end: one is added.
  EXPECT_EQ(runs(a, "", 0, true), std::vector<std::string>{"next\n"});
  EXPECT_EQ(a.held(), 0U);
}

TEST(LineAssembler, AnEndlessLineIsCutIntoMarkedPiecesThatLoseNothing) {
  const size_t maxLine = 100;
  std::string endless;
  for (int i = 0; endless.size() < 1000; ++i) {
    endless += std::to_string(i) + ",";
  }
  for (size_t step : {size_t{0}, size_t{1}, size_t{33}, size_t{4096}}) {
    LineAssembler a(maxLine);
    std::string out = joined(runs(a, "short\n" + endless + "\nafter\n", step));
    std::vector<std::string> ls = lines(out);
    // A loose lower bound: endless is 1002 bytes, and 16 cuts of 60 bytes leave 42, so 17 pieces
    // plus the two short lines give 19.
    ASSERT_GE(ls.size(), 12U) << "step " << step;
    EXPECT_EQ(ls.front(), "short\n");
    EXPECT_EQ(ls.back(), "after\n");
    std::string rebuilt;
    for (size_t i = 1; i + 1 < ls.size(); ++i) {
      EXPECT_LE(ls[i].size(), maxLine);
      std::string_view l = ls[i];
      l.remove_suffix(1);
      // The last piece ends with the line's own end and carries no marker.
      if (i + 2 < ls.size()) {
        ASSERT_TRUE(l.ends_with(lineCutMarker)) << l;
        l.remove_suffix(lineCutMarker.size());
        // With a 39-byte marker a piece holds 100 - 39 - 1 = 60 bytes, less up to three for the
        // UTF-8 back-off, hence 57.
        EXPECT_GE(l.size(), maxLine - lineCutMarker.size() - 4);  // pieces are full
      }
      rebuilt += l;
    }
    EXPECT_EQ(rebuilt, endless) << "step " << step;
    EXPECT_LT(a.held(), maxLine);
  }
}

TEST(LineAssembler, ALineOfExactlyTheBoundIsNotCut) {
  LineAssembler a(100);
  std::string line(99, 'a');
  line += '\n';
  EXPECT_EQ(joined(runs(a, line + line, 0)), line + line);
  // Steps of 3 leave 99 bytes held, just under the bound; the line end then makes exactly 100,
  // which still fits.
  EXPECT_EQ(joined(runs(a, line + line, 3)), line + line);
}

TEST(LineAssembler, ACutDoesNotSplitAUTF8Sequence) {
  const size_t maxLine = 100;
  const size_t cutLen = maxLine - lineCutMarker.size() - 1;
  // The cut falls at byte 60. At offset 0 the sequence starts there and the cut stays; at offset 3
  // it fills bytes 57 to 60, so the cut backs off to 57.
  for (size_t offset = 0; offset < 4; ++offset) {
    // A four-byte sequence placed across the cut point.
    std::string text(cutLen - offset, 'a');
    text += "\xf0\x9f\x98\x80";
    text += std::string(200, 'b');
    LineAssembler a(maxLine);
    std::vector<std::string> ls = lines(joined(runs(a, text, 0)));
    ASSERT_GE(ls.size(), 2U);
    std::string_view first = ls[0];
    first.remove_suffix(1 + lineCutMarker.size());
    // The piece ends before the sequence or after it, never inside.
    EXPECT_TRUE(first.ends_with("a") || first.ends_with("\xf0\x9f\x98\x80")) << "offset " << offset;
    EXPECT_TRUE(ls[1].starts_with("\xf0") || ls[1].starts_with("b")) << "offset " << offset;
  }
  // Bytes that are not UTF-8 at all are cut where the bound says.
  LineAssembler a(maxLine);
  std::string junk(300, '\x80');
  std::vector<std::string> ls = lines(joined(runs(a, junk, 0)));
  // Three steps back still find a continuation byte, so the cut stays at 60 and the piece is 60 +
  // 39 + 1 = 100 bytes.
  EXPECT_EQ(ls[0].size(), maxLine);
}

}  // namespace
}  // namespace kryvane::logger
