#include "trust/pem.h"

#include <cstdint>
#include <utility>

#include "base/base64.h"

namespace kryvane::trust::detail {

namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its line end (\n or \r\n) and trailing spaces and tabs;
// `next` is the text after the line end.
std::string_view getLine(std::string_view s, std::string_view& next) {
  size_t nl = s.find('\n');
  size_t end = nl == std::string_view::npos ? s.size() : nl;
  next = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  std::string_view line = s.substr(0, end);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Standard base64 with padding; spaces, tabs, CR and LF are skipped.
std::optional<Bytes> decodeBase64(std::string_view s) {
  std::string compact;
  compact.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t') {
      compact.push_back(c);
    }
  }
  Result<Bytes> out = base64Decode(compact);
  if (!out.ok()) {
    return std::nullopt;
  }
  return std::move(*out);
}

}  // namespace

std::optional<PEMBlock> decodePEM(std::string_view text, std::string_view& rest) {
  std::string_view r = text;
  // Where the next "\n-----END " starts (offset into text), found once and
  // reused by every candidate block before it: hostile text full of BEGIN
  // lines costs one pass, not one pass per line.
  size_t nextEnd = 0;
  bool nextEndKnown = false;
  for (;;) {
    // A block starts at the beginning of the text or of a line.
    if (r.starts_with(kBegin.substr(1))) {
      r.remove_prefix(kBegin.size() - 1);
    } else if (size_t at = r.find(kBegin); at != std::string_view::npos) {
      r.remove_prefix(at + kBegin.size());
    } else {
      return std::nullopt;
    }
    std::string_view next;
    std::string_view typeLine = getLine(r, next);
    r = next;
    if (!typeLine.ends_with(kDashes)) {
      continue;
    }
    typeLine.remove_suffix(kDashes.size());

    // Header lines ("Key: value") up to the first line without a colon.
    bool headers = false;
    bool truncated = false;
    for (;;) {
      if (r.empty()) {
        truncated = true;
        break;
      }
      std::string_view line = getLine(r, next);
      if (line.find(':') == std::string_view::npos) {
        break;
      }
      headers = true;
      r = next;
    }
    if (truncated) {
      return std::nullopt;
    }

    size_t endIndex = 0;
    size_t endTrailer = 0;
    if (!headers && r.starts_with(kEnd.substr(1))) {
      endIndex = 0;
      endTrailer = kEnd.size() - 1;
    } else {
      size_t here = static_cast<size_t>(r.data() - text.data());
      if (!nextEndKnown || nextEnd < here) {
        size_t at = r.find(kEnd);
        if (at == std::string_view::npos) {
          return std::nullopt;  // no END line anywhere after here: no block
        }
        nextEnd = here + at;
        nextEndKnown = true;
      }
      endIndex = nextEnd - here;
      endTrailer = endIndex + kEnd.size();
    }
    // "-----END <same type>-----" and nothing but blanks after it on the line.
    std::string_view trailer = r.substr(endTrailer);
    size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) {
      continue;
    }
    std::string_view restOfLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (!trailer.starts_with(typeLine) || !trailer.ends_with(kDashes)) {
      continue;
    }
    std::string_view after;
    if (!trimSpace(getLine(restOfLine, after)).empty()) {
      continue;
    }
    std::optional<Bytes> body = decodeBase64(r.substr(0, endIndex));
    if (!body) {
      continue;
    }
    rest = after;
    return PEMBlock{std::string(typeLine), std::move(*body)};
  }
}

}  // namespace kryvane::trust::detail
