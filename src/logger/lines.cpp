#include "logger/lines.h"

#include <algorithm>
#include <string>

namespace kryvane::logger {

namespace {

constexpr size_t keepCapacity = size_t{64} * 1024;

// The marker and the line end that close a piece of a cut line.
const std::string markedEnd = std::string(lineCutMarker) + "\n";

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

}  // namespace

LineAssembler::LineAssembler(size_t maxLine)
    // Room for at least one byte of text, the marker and the line end.
    : maxLine_(std::max(maxLine, lineCutMarker.size() + 2)), cutLen_(maxLine_ - lineCutMarker.size() - 1) {}

size_t LineAssembler::wholeRun(std::string_view bytes) const {
  if (bytes.size() <= maxLine_) {
    size_t last = bytes.rfind('\n');
    return last == std::string_view::npos ? 0 : last + 1;
  }
  size_t end = 0;
  for (;;) {
    size_t nl = bytes.find('\n', end);
    if (nl == std::string_view::npos || nl + 1 - end > maxLine_) {
      return end;
    }
    end = nl + 1;
  }
}

size_t LineAssembler::cut(std::string_view bytes, const Emit& emit) {
  // The line is longer than maxLine: fill the held part up to maxLine, hand
  // on its first cutLen bytes with the marker and keep the rest.
  size_t take = maxLine_ - carry_.size();
  carry_.append(bytes.substr(0, take));
  size_t n = cutLen_;
  // Back off to the start of a UTF-8 sequence (at most three bytes).
  size_t m = n;
  for (int i = 0; i < 3 && m > 1 && isContinuationByte(carry_[m]); ++i) {
    --m;
  }
  if (!isContinuationByte(carry_[m])) {
    n = m;
  }
  emit(std::string_view(carry_).substr(0, n), markedEnd);
  carry_.erase(0, n);
  return take;
}

void LineAssembler::feed(std::string_view bytes, const Emit& emit) {
  while (!bytes.empty()) {
    size_t first = bytes.find('\n');
    if (first == std::string_view::npos) {
      if (carry_.size() + bytes.size() < maxLine_) {
        carry_.append(bytes);  // the line may still end within the bound
        return;
      }
      bytes.remove_prefix(cut(bytes, emit));
      continue;
    }
    if (carry_.size() + first + 1 > maxLine_) {
      bytes.remove_prefix(cut(bytes, emit));
      continue;
    }
    if (!carry_.empty()) {
      // The held start of a line goes out with its end only, so that the
      // run of lines after it can be handed on without being copied.
      emit(carry_, bytes.substr(0, first + 1));
      release();
      bytes.remove_prefix(first + 1);
      continue;
    }
    // The first line fits; the following ones that fit go with it.
    size_t end = first + 1 + wholeRun(bytes.substr(first + 1));
    emit({}, bytes.substr(0, end));
    bytes.remove_prefix(end);
  }
}

void LineAssembler::finish(const Emit& emit) {
  if (carry_.empty()) {
    return;
  }
  carry_.push_back('\n');
  emit(carry_, {});
  release();
}

void LineAssembler::release() {
  carry_.clear();
  if (carry_.capacity() > keepCapacity) {
    std::string().swap(carry_);
  }
}

}  // namespace kryvane::logger
