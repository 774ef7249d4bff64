// The "config.parse" failure of a file that cannot be read or decoded,
// with an excerpt of the offending lines and secrets hidden.
#include <algorithm>
#include <charconv>
#include <optional>

#include <re2/re2.h>

#include "base/text.h"
#include "imageconfig/toml/document.h"
#include "platform/files.h"
#include "selfcheck/redact.h"
#include "selfcheck/tomlfile.h"

namespace kryvane::selfcheck {

namespace {

// Caps both the indent and the carets of the marker line in errorExcerpt, so a huge column or
// length cannot blow up the report.
constexpr int64_t kMaxMarker = 4096;

// Matches anywhere in a text and in any case, so it hides too much rather than too little:
// `api_key` matches, and so does `monkey`.
const RE2& secretKey() {
  static const RE2 re(R"((?i)(pass(word|wd|phrase)?|secret|token|credential|private|key))");
  return re;
}

std::string_view withoutTOMLPrefix(std::string_view s) {
  if (s.substr(0, 6) == "toml: ") s.remove_prefix(6);
  return s;
}

// Tabs expanded to the next multiple of 8 columns; `upTo` characters at
// most, and the resulting width in `width`.
std::string expandTabs(std::string_view s, size_t upTo, int64_t& width) {
  std::string out;
  width = 0;
  size_t chars = 0;
  for (size_t i = 0; i < s.size() && chars < upTo; ++chars) {
    size_t len = 1;
    decodeUTF8(s, i, len);
    if (s[i] == '\t') {
      // A tab at width 3 moves to 8, and one at width 8 moves to 16. Either way it counts as one
      // character towards upTo.
      int64_t to = (width / 8 + 1) * 8;
      out.append(static_cast<size_t>(to - width), ' ');
      width = to;
    } else {
      out.append(s.substr(i, len));
      ++width;
    }
    i += len;
  }
  return out;
}

// Resolves the escapes of a double-quoted text as quote() writes it
// (base/text.h); nullopt when one is malformed.
std::optional<std::string> unquote(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    char c = s[i];
    // The two tables run in parallel: the place of c in the first picks its character in the
    // second, so they must keep the same length and order.
    static constexpr std::string_view simple = "\"\\abfnrtv'";
    static constexpr std::string_view mapped = "\"\\\a\b\f\n\r\t\v'";
    if (size_t k = simple.find(c); k != std::string_view::npos) {
      out += mapped[k];
      continue;
    }
    size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    // i stands on the letter, so the last digit is at i + digits and must lie inside s.
    if (digits == 0 || i + digits >= s.size()) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 1 + digits, v, 16);
    if (ec != std::errc() || p != s.data() + i + 1 + digits) return std::nullopt;
    if (c == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      appendUTF8(out, static_cast<int32_t>(v));
    }
    i += digits;
  }
  return out;
}

Result parseErrorResult(const TOMLFile& f, const toml::ParseError& pe, const Error& err) {
  std::string message = pe.message;
  if (message.empty()) {
    static const RE2 positioned(R"re(^line \d+(?: \(last key "(?:[^"\\]|\\.)*"\))?: (.*)$)re");
    std::string text(withoutTOMLPrefix(err.text()));
    std::string rest;
    message = RE2::FullMatch(text, positioned, &rest) ? rest : text;
  }
  // A message may quote the offending value, so its quoted parts are masked when the last key
  // looks like a secret's name.
  if (RE2::PartialMatch(pe.lastKey, secretKey())) {
    static const RE2 quoted(R"('[^']*'|"[^"]*")");
    RE2::GlobalReplace(&message, quoted, "'***'");
  }
  Result r = Fail("config.parse", "Config file does not parse", "{}", message).At(f.Path, pe.line, pe.lastKey);
  std::string excerpt = errorExcerpt(f.Data, pe.line, pe.column, pe.length);
  if (!excerpt.empty()) r = r.WithDetails(redactExcerpt(excerpt));
  std::string_view usage = trimSpace(pe.usage);
  if (!usage.empty()) r = r.WithDetails(std::string(usage));
  return r;
}

}  // namespace

std::string errorExcerpt(std::string_view data, int64_t line, int64_t column, int64_t length) {
  int64_t lines = static_cast<int64_t>(std::count(data.begin(), data.end(), '\n')) + 1;
  if (line < 1 || line > lines) return {};
  std::string out;
  for (int64_t n = std::max<int64_t>(1, line - 2); n <= line; ++n) {
    int64_t width = 0;
    out += fmt::format("{:>7} | {}\n", n, expandTabs(lineText(data, n), std::string::npos, width));
  }
  int64_t offset = 0;
  // The text before the column is expanded only for its width, so the caret stays aligned after
  // tabs: a leading tab and column 2 give offset 8.
  if (column > 1) expandTabs(lineText(data, line), static_cast<size_t>(column - 1), offset);
  int64_t carets = std::clamp<int64_t>(length, 1, kMaxMarker);
  // The 10 is the gutter of the lines above: seven places for the number and three for " | ". A
  // length of 0 still gives one caret.
  out += std::string(10 + static_cast<size_t>(std::min(offset, kMaxMarker)), ' ') +
         std::string(static_cast<size_t>(carets), '^');
  return out;
}

std::string redactExcerpt(std::string_view excerpt) {
  static const RE2 assignment(R"(^(\s*)([^=#]+?)(\s*=\s*)(.*)$)");
  std::string out;
  for (;;) {
    size_t nl = excerpt.find('\n');
    std::string_view line = excerpt.substr(0, nl);
    size_t bar = line.find("| ");
    if (bar == std::string_view::npos) {
      out += line;
    } else {
      std::string text = RedactText(line.substr(bar + 2));
      // The whole line is tested, not only its key. `password = "x"` becomes `password = ***`,
      // while a matching line without an assignment is hidden altogether.
      if (RE2::PartialMatch(text, secretKey())) {
        std::string lead, key, eq, value;
        if (RE2::FullMatch(text, assignment, &lead, &key, &eq, &value)) {
          text = std::move(lead);
          text.append(key).append(eq).append("***");
        } else {
          text = "*** (hidden: may contain a secret)";
        }
      }
      out += std::string(line.substr(0, bar + 2)) + text;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    excerpt.remove_prefix(nl + 1);
  }
  return out;
}

// Expects f.Err to be set. Errors with a known kind come first, then those recognised only by the
// wording of their text, and last a general finding without a line.
Result tomlErrorResult(const TOMLFile& f) {
  const Error& err = f.Err;
  if (err.is(platform::errNotExist())) return Fail("config.parse", "Config file", "{} does not exist", f.Path);
  if (err.is(platform::errPermission())) {
    return Fail("config.parse", "Config file", "cannot read {}: permission denied", f.Path);
  }
  if (err.is(platform::errNotRegular())) return Fail("config.parse", "Config file", "{} is not a regular file", f.Path);
  if (const auto* pe = err.as<toml::ParseError>()) return parseErrorResult(f, *pe, err);

  std::string text(withoutTOMLPrefix(err.text()));
  static const RE2 typeError(R"re(^line (\d+) \(last key "((?:[^"\\]|\\.)*)"\): (.*)$)re");
  std::string lineDigits, rawKey, reason;
  if (RE2::FullMatch(text, typeError, &lineDigits, &rawKey, &reason)) {
    int64_t line = 0;
    // A number too large for int64_t leaves line at 0, for which lineText gives an empty text, so
    // no excerpt is added.
    std::from_chars(lineDigits.data(), lineDigits.data() + lineDigits.size(), line);
    std::string key = unquote(rawKey).value_or(rawKey);
    Result r = Fail("config.parse", "Config file does not parse", "{}: {}", key, reason).At(f.Path, line, key);
    std::string shown = lineText(f.Data, line);
    // The " | " is needed here: redactExcerpt passes a line without that gutter through unmasked.
    if (!shown.empty()) r = r.WithDetails(redactExcerpt(fmt::format("{} | {}", line, shown)));
    return r;
  }
  return Fail("config.parse", "Config file does not parse", "{}", RedactText(text)).At(f.Path, 0, "");
}

}  // namespace kryvane::selfcheck
