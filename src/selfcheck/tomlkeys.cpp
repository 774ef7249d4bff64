// Dotted keys and the lines that define them, read from the file's text.
#include "imageconfig/toml/document.h"
#include "selfcheck/tomlfile.h"

namespace kryvane::selfcheck {

namespace {

// 1048576 bytes. A line of exactly this length is still read.
constexpr size_t kMaxScanLine = 1 << 20;

// Returns a view into s, so the text behind it must outlive the result. A text made up only of the
// given characters gives an empty view.
std::string_view trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// The line up to a "#" outside quotes (one flag for both kinds of quote).
std::string_view stripComment(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"' || c == '\'') {
      quoted = !quoted;
    } else if (c == '#' && !quoted) {
      return line.substr(0, i);
    }
  }
  return line;
}

}  // namespace

// The quotes themselves are dropped: a."b.c" gives "a" and "b.c". The last segment is added even
// when empty, so the result is never empty.
Segments splitKey(std::string_view key) {
  Segments out;
  std::string cur;
  bool quoted = false;
  for (char c : key) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '.' && !quoted) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before the next
      // segment is collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

bool equalKeys(const Segments& a, const Segments& b) { return a == b; }

bool equalFoldKeys(const Segments& a, const Segments& b) {
  // Must come first, because the loop uses the indices of a on b as well.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!toml::equalFold(a[i], b[i])) return false;
  }
  return true;
}

// Works line by line on the raw text, so it also serves files that failed to parse. A header is
// visited itself and then prefixes the keys after it: "[tunnel]" followed by "cert.country = 1"
// visits {tunnel} with 1 and {tunnel, cert, country} with 2. The visitor returns false to stop.
void scanKeyLines(std::string_view data, const std::function<bool(const Segments&, int64_t)>& visit) {
  Segments table;
  int64_t number = 0;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (line.size() > kMaxScanLine) return;  // a line longer than the scanner takes ends the scan
    // At the last line nl is npos, and npos + 1 wraps to 0, so without this case the same text
    // would be read again for ever.
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    ++number;
    line = trimChars(stripComment(line), " \t\r\n\v\f");
    if (line.empty()) continue;
    if (line.front() == '[') {
      table = splitKey(trimChars(line, "[] \t"));
      if (!visit(table, number)) return;
      continue;
    }
    size_t eqPos = line.find('=');
    if (eqPos == std::string_view::npos) continue;
    Segments key = table;
    for (auto& s : splitKey(trimChars(line.substr(0, eqPos), " \t\r\n\v\f"))) key.push_back(std::move(s));
    if (!visit(key, number)) return;
  }
}

// Returns the first matching line. Lines count from 1, which leaves 0 free to mean not found.
int64_t findKeyLine(std::string_view data, const Segments& target, const KeyEq& eq) {
  int64_t found = 0;
  scanKeyLines(data, [&](const Segments& key, int64_t line) {
    if (!eq(key, target)) return true;
    found = line;
    return false;
  });
  return found;
}

// The zero byte keeps {"a.b"} apart from {"a", "b"}, which a dot would merge.
std::string keyText(const Segments& k, bool fold) {
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    if (i > 0) out += '\0';
    out += fold ? toml::foldCase(k[i]) : k[i];
  }
  return out;
}

KeyLines::KeyLines(std::string_view data) {
  scanKeyLines(data, [&](const Segments& key, int64_t line) {
    // The first line wins when a key repeats, as a [[servers]] header does.
    exact_.try_emplace(keyText(key, false), line);
    return true;
  });
}

int64_t KeyLines::exact(const Segments& key) const {
  auto it = exact_.find(keyText(key, false));
  return it == exact_.end() ? 0 : it->second;
}

int64_t KeyLines::line(const Segments& key) const {
  // An exact spelling is preferred, even where another spelling of the key stands on an earlier
  // line.
  if (int64_t n = exact(key)) return n;
  if (!foldedBuilt_) {
    // Only a key spelt otherwise than in the file needs these. Among the
    // spellings that fold alike, the earliest line counts.
    for (const auto& [text, line] : exact_) {
      auto [it, added] = folded_.try_emplace(toml::foldCase(text), line);
      if (!added && line < it->second) it->second = line;
    }
    foldedBuilt_ = true;
  }
  auto it = folded_.find(keyText(key, true));
  return it == folded_.end() ? 0 : it->second;
}

std::string lineText(std::string_view data, int64_t n) {
  if (n < 1) return {};
  for (int64_t i = 1; i < n; ++i) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) return {};
    data.remove_prefix(nl + 1);
  }
  std::string_view line = data.substr(0, data.find('\n'));
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Follows the exact spelling through the nested tables first. Where that walk ends early, the list
// of keys is searched without regard to case, which is how DEBUG.LOGLEVEL finds debug.logLevel.
bool TOMLFile::Defined(std::string_view key) const {
  if (Err) return false;
  Segments segs = splitKey(key);
  const toml::Table* t = &Meta.raw;
  for (size_t i = 0; i < segs.size(); ++i) {
    auto it = t->find(segs[i]);
    if (it == t->end()) break;
    if (i + 1 == segs.size()) return true;
    if (!it->second.isTable()) break;
    t = &it->second.asTable();
  }
  for (const auto& k : Meta.keys) {
    if (equalFoldKeys(k.segments, segs)) return true;
  }
  return false;
}

const KeyLines& TOMLFile::lines() const {
  // The index is built from Data on first use and then kept, so Data must not change afterwards.
  // Copies made later share it.
  if (!lines_) lines_ = std::make_shared<const KeyLines>(Data);
  return *lines_;
}

int64_t TOMLFile::Line(std::string_view key) const { return lines().line(splitKey(key)); }

}  // namespace kryvane::selfcheck
