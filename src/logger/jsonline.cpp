/*
 * Builds the text of log lines. A message passes through sanitize first, then appendEntry frames
 * it as one JSON object, taking the time from a TimestampFormatter and escaping the message and
 * user ID with appendJSONText. The formatter carries cached text between calls, so reusing one
 * saves time-zone look-ups. appendPrefix is separate and writes a plain date and time.
 */
#include "logger/jsonline.h"

#include <cstdio>

#include "base/text.h"
#include "platform/clock.h"

namespace kryvane::logger {

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "Trace";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Warning: return "Warning";
    case LogLevel::Error: return "Error";
  }
  // A value outside the enum gives an empty level.
  return "";
}

std::string sanitize(std::string_view m) {
  if (m.find_first_of("{}<>") == std::string_view::npos) {
    return std::string(m);
  }
  std::string out;
  // Each replacement is as long as what it replaces, so the output has exactly this size.
  out.reserve(m.size());
  for (size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    // Pairs are taken from the left and a lone brace stays: "{{{" becomes "{[{". The extra ++i
    // skips the second brace of the pair.
    if (c == '{' && i + 1 < m.size() && m[i + 1] == '{') {
      out += "{[";
      ++i;
    } else if (c == '}' && i + 1 < m.size() && m[i + 1] == '}') {
      out += "]}";
      ++i;
    } else if (c == '<') {
      out.push_back('(');
    } else if (c == '>') {
      out.push_back(')');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Uses a fresh formatter, so nothing is cached across calls. The empty user gives "user_id":"".
std::string entryLine(LogLevel level, std::string_view message, std::chrono::system_clock::time_point t) {
  std::string buf;
  detail::TimestampFormatter ts;
  detail::appendEntry(buf, ts, t, level, sanitize(message), {});
  return buf;
}

namespace detail {

void appendJSONText(std::string& out, std::string_view s, bool lower) {
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (lower && c >= 'A' && c <= 'Z') {
        out.push_back(static_cast<char>(c + ('a' - 'A')));
      } else if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        out.push_back(static_cast<char>(c));
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
      }
      continue;
    }
    // i moves on by len, which has to be at least 1 for the loop to end.
    size_t len = 1;
    int32_t cp = decodeUTF8(s, i, len);
    i += len;
    // A negative code point means the bytes did not decode; one replacement character stands in
    // for the len bytes skipped.
    if (cp < 0) {
      out += "\\ufffd";
      continue;
    }
    if (lower) {
      cp = toLowerRune(cp);
    }
    // These two separators are valid in JSON strings, but older JavaScript treats them as line
    // ends.
    if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      appendUTF8(out, cp);
    }
  }
}

// Each call may rewrite the cached members, so threads sharing a formatter need a lock around it.
void TimestampFormatter::append(std::string& out, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds towards zero, so times before 1970 leave a negative remainder. At -0.5 s this
  // turns second 0 and -500000000 ns into second -1 and 500000000 ns.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  // The empty test covers the first call, when cachedSecond_ is 0 and could match a real second 0.
  // The zone is refreshed along with the second, so an offset change is picked up.
  if (sec != cachedSecond_ || secondText_.empty()) {
    platform::LocalTime lt = platform::localTime(std::chrono::system_clock::time_point(std::chrono::seconds(sec)));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                  lt.second);
    secondText_ = buf;
    if (lt.utcOffsetSeconds == 0) {
      zoneText_ = "Z";
    } else {
      int off = lt.utcOffsetSeconds;
      char sign = off < 0 ? '-' : '+';
      // The sign is taken off first, or both fields would print a minus. -12600 seconds gives
      // "-03:30".
      off = off < 0 ? -off : off;
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
      zoneText_ = buf;
    }
    cachedSecond_ = sec;
  }
  out += secondText_;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    // Ten characters are the point and nine digits. 120000000 trims to ".12", and since frac is
    // nonzero, the loop stops at a digit.
    size_t n = 10;
    while (digits[n - 1] == '0') {
      --n;
    }
    out.append(digits, n);
  }
  out += zoneText_;
}

void appendEntry(std::string& out, TimestampFormatter& ts, std::chrono::system_clock::time_point t, LogLevel level,
                 std::string_view message, std::string_view userID) {
  out += R"({"id":0,"ts":")";
  ts.append(out, t);
  out += R"(","log_level":")";
  out += levelName(level);
  out += R"(","data":")";
  appendJSONText(out, message, true);
  out += R"(","context":{"user_id":")";
  appendJSONText(out, userID, false);
  // This is the entry's one raw line feed; those inside fields are escaped, so an entry stays on
  // one line.
  out += "\"}}\n";
}

// Returns before the time-zone look-up when neither flag is set; other bits are ignored. Each part
// ends with a space, so the text can follow directly.
void appendPrefix(std::string& out, int flags, std::chrono::system_clock::time_point t) {
  if ((flags & (Ldate | Ltime)) == 0) {
    return;
  }
  platform::LocalTime lt = platform::localTime(t);
  char tmp[32];
  if ((flags & Ldate) != 0) {
    std::snprintf(tmp, sizeof tmp, "%04d/%02d/%02d ", lt.year, lt.month, lt.day);
    out += tmp;
  }
  if ((flags & Ltime) != 0) {
    std::snprintf(tmp, sizeof tmp, "%02d:%02d:%02d ", lt.hour, lt.minute, lt.second);
    out += tmp;
  }
}

}  // namespace detail

}  // namespace kryvane::logger
