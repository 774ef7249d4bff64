/*
 * Formats and cleans text for messages: quoting, durations, letter case, trimming and shortening.
 * quote() and mapRunes() walk their input through decodeUTF8(), which reports a bad sequence as
 * one byte, so such input still moves them forward. Lower-casing by Unicode is mapRunes() with
 * toLowerRune(), while the ASCII versions work on single bytes. The functions share no changing
 * state; they return new strings, except for trimSpace(), which returns a view into its input.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>

namespace kryvane {

// Reads the lead byte before any length check, so i must be less than s.size().
int32_t decodeUTF8(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) {
    return c;
  }
  size_t n = 0;
  int32_t cp = 0;
  int32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return -1;
  }
  // Must come before the loop, which reads the following bytes without a check of its own.
  if (i + n > s.size()) {
    return -1;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) {
      return -1;
    }
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 is overlong, ED A0 80 gives the surrogate
  // 0xD800 and F4 90 80 80 lies above 0x10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return -1;
  }
  len = n;
  return cp;
}

// Does not check cp, so the caller must pass a valid code point; a negative one would end up in
// the four-byte branch. For example, 0xB5 becomes C2 B5.
void appendUTF8(std::string& out, int32_t cp) {
  auto u = static_cast<uint32_t>(cp);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

namespace {

constexpr std::array<char, 16> hexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                            '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Writes exactly the given number of digits, highest first: 0xA0 with 4 digits gives "00a0".
// Higher bits that do not fit are dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(hexDigits[(v >> shift) & 0xF]);
  }
}

// Printable: letters, marks, numbers, punctuation, symbols (Unicode
// categories L, M, N, P, S) and the ASCII space; no other space.
bool isPrint(int32_t cp) {
  if (cp == ' ') {
    return true;
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t cp = decodeUTF8(s, i, len);
    // Only one byte is escaped before decoding starts again, so valid text right after a bad byte
    // is still read as characters.
    if (cp < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    // The quote and the backslash are printable, so they have to be caught before the isPrint()
    // test.
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrint(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < ' ' || cp == 0x7F) {
          out += "\\x";
          appendHex(out, static_cast<uint32_t>(cp), 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          appendHex(out, static_cast<uint32_t>(cp), 4);
        } else {
          out += "\\U";
          appendHex(out, static_cast<uint32_t>(cp), 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v / 10^prec with trailing fraction zeros dropped ("1.5", "2").
std::string fracText(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int k = 0; k < prec; ++k) {
    scale *= 10;
  }
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // The zeros in front of the fraction are lost in the number and must be put back: 1050 with
    // prec 3 has the fraction 50, padded to "050" and trimmed to "05", giving "1.05".
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') {
      digits.pop_back();
    }
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) {
    return "0s";
  }
  bool neg = n < 0;
  // Magnitude as unsigned so that the most negative value works too.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used, the largest that gives a whole part of at least 1.
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fracText(u, 3) + "\xC2\xB5s";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    uint64_t hours = secs / 3600;
    // 3723.5 seconds give 1 hour, 62 % 60 = 2 minutes and 3 seconds, so "1h2m3.5s".
    uint64_t mins = (secs / 60) % 60;
    uint64_t s = secs % 60;
    if (hours > 0) {
      out += std::to_string(hours) + "h";
    }
    // Once hours are shown, minutes are too, even when zero: one hour reads "1h0m0s".
    if (hours > 0 || mins > 0) {
      out += std::to_string(mins) + "m";
    }
    out += fracText(s * 1000000000ULL + nanos, 9) + "s";
  }
  return neg ? "-" + out : out;
}

// Bytes of multi-byte characters lie outside 'A' to 'Z' and pass through unchanged.
std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // Equal lengths are also what lets the loop index both views with one counter.
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// The result may differ in length from the input, since f can return a character with a shorter or
// longer encoding. Its return value is encoded unchecked, so f must give valid code points.
std::string mapRunes(std::string_view s, int32_t (*f)(int32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t cp = decodeUTF8(s, i, len);
    if (cp < 0) {
      out += s[i];
    } else {
      appendUTF8(out, f(cp));
    }
    i += len;
  }
  return out;
}

std::string toLowerUnicode(std::string_view s) { return mapRunes(s, toLowerRune); }

}  // namespace kryvane

namespace kryvane {

int32_t toLowerRune(int32_t cp) { return utf8proc_tolower(cp); }

std::string clipText(std::string_view s, size_t max) {
  if (s.size() <= max) {
    return std::string(s);
  }
  // Back up to the start of a character so the cut leaves valid UTF-8.
  size_t cut = max;
  // s[cut] is in range because s is longer than max here. With max 2, "a" followed by the two
  // bytes of "é" is cut back to 1, so the half character is dropped. The marker comes on top of
  // max.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return fmt::format("{}... [cut: {} bytes in all]", s.substr(0, cut), s.size());
}

// Works byte by byte without decoding, so even valid non-ASCII letters are escaped, unlike in
// quote(). A byte takes at most four characters, which bounds the quoted part at four times max.
std::string unverifiedExcerpt(std::string_view s, size_t max) {
  std::string out = fmt::format("{} bytes \"", s.size());
  for (char ch : s.substr(0, max)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  // The dots stand outside the closing quote, so they cannot be mistaken for part of the data.
  out += s.size() > max ? "\"..." : "\"";
  return out;
}

// The result points into the storage behind s and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) {
    return {};
  }
  // A non-space character is known to exist here, so the backward search finds one. For "  a b "
  // the ends are 2 and 4, which gives length 3.
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace kryvane
