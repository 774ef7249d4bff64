// Whole lines out of a byte stream: another program's output arrives in
// pieces of any size, and the log keeps lines whole.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kryvane::logger {

// The longest line kept as one: a longer one is cut (see LineAssembler).
inline constexpr size_t maxPassthroughLine = size_t{1} << 20U;

// Ends each piece of a cut line; the line goes on in the next line.
inline constexpr std::string_view lineCutMarker = " [line cut: continued on the next line]";

// Hands on the stream as runs of whole lines. Bytes after the last line end
// are held until their line ends (or finish()). A line longer than
// `maxLine` bytes (its line end included) is cut into pieces that each end
// with lineCutMarker and a line end, so no line handed on is longer than
// `maxLine` and the memory held stays below it. Bytes are passed on as they
// came (not checked as text); a cut avoids splitting a UTF-8 sequence.
// Not thread-safe: one stream, one caller at a time.
class LineAssembler {
 public:
  // Receives whole lines: the concatenation of the two parts ends with a
  // line end. The first part is empty unless held bytes start the line;
  // then the second part ends that one line.
  using Emit = std::function<void(std::string_view, std::string_view)>;

  explicit LineAssembler(size_t maxLine = maxPassthroughLine);

  void feed(std::string_view bytes, const Emit& emit);
  // The stream ended: an unfinished last line is ended with a line end.
  void finish(const Emit& emit);
  // Bytes held back now.
  [[nodiscard]] size_t held() const { return carry_.size(); }

 private:
  // Cuts the current line, which is known to be longer than maxLine;
  // returns how much of `bytes` was taken.
  size_t cut(std::string_view bytes, const Emit& emit);
  // Length of the run of whole lines at the start of `bytes` that are each
  // at most maxLine long (0 when the first is longer).
  [[nodiscard]] size_t wholeRun(std::string_view bytes) const;
  void release();

  size_t maxLine_;
  size_t cutLen_;      // bytes of a piece before its marker and line end
  std::string carry_;  // the unfinished line, shorter than maxLine_
};

}  // namespace kryvane::logger
