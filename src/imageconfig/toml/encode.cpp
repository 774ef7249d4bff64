/*
 * Writes a Table as TOML text and holds the key folding and depth checks that go with it.
 * encodeTOML() runs one Encoder: table() writes key lines, recurses into sub-tables while path
 * names the current one, and hands plain values to inlineValue(), which recurses together with
 * inlineTable(). They append to one string, and the first Error ends the walk, with the partial
 * text dropped. checkNesting() is separate from encoding and measures a value against the reader's
 * limits, which are tighter than the encoder's own.
 */
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/text.h"
#include "imageconfig/toml/document.h"

namespace kryvane::toml {

namespace {

// Bounds the writer's recursion. It is above maxKeyParts and maxValueNesting, so encoding can
// succeed for a document that is too deep for the reader; checkNesting() tests for that.
constexpr int maxDepth = 512;

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (decodeUTF8(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

Error checkText(std::string_view s) {
  if (!validUTF8(s)) return errorf("toml: cannot encode {}: not valid UTF-8", quote(s));
  return {};
}

void appendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += std::signbit(d) ? "-nan" : "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  std::string s = fmt::format("{}", d);
  // A whole number has to keep a mark of its type: "3" would read back as an integer, so it
  // becomes "3.0", while "1e+19" already has its exponent.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  out += s;
}

void appendDateTime(std::string& out, const DateTime& d) {
  auto date = [&] { out += fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); };
  auto time = [&] {
    out += fmt::format("{:02}:{:02}:{:02}", d.hour, d.minute, d.second);
    if (d.nanosecond != 0) {
      // Nine digits first, then zeros off the end: 123000000 gives .123 and 1 gives .000000001.
      std::string frac = fmt::format("{:09}", d.nanosecond);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
  };
  switch (d.kind) {
    case DateTime::Kind::LocalDate: date(); break;
    case DateTime::Kind::LocalTime: time(); break;
    case DateTime::Kind::LocalDateTime:
      date();
      out += 'T';
      time();
      break;
    case DateTime::Kind::OffsetDateTime:
      date();
      out += 'T';
      time();
      if (d.offsetMinutes == 0) {
        out += 'Z';
      } else {
        // The sign is taken off first because / and % would carry it into both parts: -330 gives m
        // = 330 and the text -05:30.
        int m = d.offsetMinutes < 0 ? -d.offsetMinutes : d.offsetMinutes;
        out += fmt::format("{}{:02}:{:02}", d.offsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
      }
      break;
  }
}

bool isTableLike(const Value& v) { return v.isTable() || v.isTableArray(); }

class Encoder {
 public:
  std::string out;

  Error inlineValue(const Value& v, int depth) {
    if (depth > maxDepth) return Error("toml: cannot encode a document nested this deeply");
    switch (v.kind()) {
      // An empty value in a list is an error, since leaving it out would shift the elements after
      // it; in a table the key is simply skipped.
      case Kind::None: return Error("toml: cannot encode an empty value");
      case Kind::String:
        if (Error e = checkText(v.asString())) return e;
        appendBasicString(out, v.asString());
        return {};
      case Kind::Integer: out += fmt::format("{}", v.asInteger()); return {};
      case Kind::Float: appendFloat(out, v.asFloat()); return {};
      case Kind::Boolean: out += v.asBool() ? "true" : "false"; return {};
      case Kind::DateTime: appendDateTime(out, v.asDateTime()); return {};
      case Kind::List: {
        out += '[';
        bool first = true;
        for (const auto& e : v.asArray()) {
          if (!first) out += ", ";
          first = false;
          if (Error err = inlineValue(e, depth + 1)) return err;
        }
        out += ']';
        return {};
      }
      case Kind::Map: return inlineTable(v.asTable(), depth);
      case Kind::TableArray: {
        // Inside an inline value only inline tables can be written.
        out += '[';
        bool first = true;
        for (const auto& t : v.asTableArray().tables) {
          if (!first) out += ", ";
          first = false;
          if (Error err = inlineTable(t, depth + 1)) return err;
        }
        out += ']';
        return {};
      }
    }
    return {};
  }

  Error inlineTable(const Table& t, int depth) {
    if (depth > maxDepth) return Error("toml: cannot encode a document nested this deeply");
    out += '{';
    // Turns false only when an entry is written, so a skipped empty value at the start leaves no
    // stray comma.
    bool first = true;
    for (const auto& [k, v] : t) {
      if (v.isNone()) continue;
      if (Error e = checkText(k)) return e;
      out += first ? "" : ", ";
      first = false;
      out += keyText(k);
      out += " = ";
      if (Error e = inlineValue(v, depth + 1)) return e;
    }
    out += '}';
    return {};
  }

  // Each line already ends in "\n", so one more makes a blank line; an empty out means the start
  // of the document.
  void newline() {
    if (!out.empty()) out += '\n';
  }

  static std::string indent(size_t levels) { return std::string(levels * 2, ' '); }

  // The body of the table at `path`: plain keys first, then sub-tables.
  Error table(const Table& t, std::vector<std::string>& path) {
    if (path.size() > static_cast<size_t>(maxDepth)) {
      return Error("toml: cannot encode a document nested this deeply");
    }
    // Plain keys go first because a key line belongs to the latest header above it: after [a.x] it
    // would land in a.x.
    for (const auto& [k, v] : t) {
      if (v.isNone() || isTableLike(v)) continue;
      if (Error e = checkText(k)) return e;
      out += indent(path.size());
      out += keyText(k);
      out += " = ";
      // Depth goes on from the table's own level, so headers and inline nesting share one limit of
      // 512.
      if (Error e = inlineValue(v, static_cast<int>(path.size()))) return e;
      out += '\n';
    }
    for (const auto& [k, v] : t) {
      if (!isTableLike(v)) continue;
      if (Error e = checkText(k)) return e;
      path.push_back(k);
      Error err;
      if (v.isTable()) {
        if (path.size() == 1) newline();
        out += indent(path.size() - 1) + "[" + pathText(path) + "]\n";
        err = table(v.asTable(), path);
      } else if (v.asTableArray().tables.empty()) {
        // No [[...]] header can say "no elements"; an empty list is the same.
        out += indent(path.size() - 1) + keyText(k) + " = []\n";
      } else {
        for (const auto& elem : v.asTableArray().tables) {
          newline();
          out += indent(path.size() - 1) + "[[" + pathText(path) + "]]\n";
          // Leaves the loop instead of returning, so that the pop below still restores path.
          if ((err = table(elem, path))) break;
        }
      }
      path.pop_back();
      if (err) return err;
    }
    return {};
  }
};

// Simple case folding of one code point, so that "K" (Kelvin sign), "k"
// and "K" compare equal as they do under Unicode folding.
int32_t fold(int32_t c) { return utf8proc_tolower(utf8proc_toupper(c)); }

}  // namespace

Result<std::string> encodeTOML(const Table& doc) {
  Encoder enc;
  std::vector<std::string> path;
  if (Error e = enc.table(doc, path)) return e;
  return std::move(enc.out);
}

// There are two indexes because characters that fold together can differ in length: the Kelvin
// sign takes three bytes and k one. Both texts must end together, so "ab" and "abc" differ.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 1;
    size_t lb = 1;
    int32_t ca = decodeUTF8(a, i, la);
    int32_t cb = decodeUTF8(b, j, lb);
    if (ca < 0 || cb < 0) {
      // Bytes that are not UTF-8 match only themselves.
      if (ca >= 0 || cb >= 0 || a[i] != b[j]) return false;
    } else if (ca != cb && fold(ca) != fold(cb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

std::string foldCase(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII folds to its lower case: the common case, without the tables.
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return mapRunes(s, fold);
}

std::string docKey(const Table& table, std::string_view key) {
  if (table.find(key) != table.end()) return std::string(key);
  const std::string* found = nullptr;
  // There is no early exit, so the last match in the table's order wins: with EXACT and exact
  // present, Exact gives exact.
  for (const auto& [k, v] : table) {
    if (equalFold(k, key)) found = &k;
  }
  return found != nullptr ? *found : std::string(key);
}

namespace {

// How deep an inline value nests (a scalar is 0, [1] is 1).
size_t inlineDepth(const Value& v) {
  size_t deepest = 0;
  switch (v.kind()) {
    case Kind::List:
      for (const auto& e : v.asArray()) deepest = std::max(deepest, inlineDepth(e));
      return deepest + 1;
    case Kind::Map:
      for (const auto& [k, e] : v.asTable()) deepest = std::max(deepest, inlineDepth(e));
      return deepest + 1;
    case Kind::TableArray:
      for (const auto& t : v.asTableArray().tables) {
        for (const auto& [k, e] : t) deepest = std::max(deepest, inlineDepth(e));
      }
      // One level for the list and one for the inline tables in it.
      return deepest + 2;
    default: return 0;
  }
}

Error checkTableNesting(const Table& t, size_t parts) {
  for (const auto& [k, e] : t) {
    if (Error err = checkNesting(e, parts + 1)) return err;
  }
  return {};
}

}  // namespace

// For a top-level entry of a document parts is 1, and each table below adds one. A table at 128
// parts passes, and a table inside it, at 129, is refused.
Error checkNesting(const Value& value, size_t parts) {
  if (value.isTable() || value.isTableArray()) {
    // Written as [a.b.c] or [[a.b.c]] headers.
    if (parts > maxKeyParts) return errorf("tables nest deeper than {} levels", maxKeyParts);
    if (value.isTable()) return checkTableNesting(value.asTable(), parts);
    for (const auto& t : value.asTableArray().tables) {
      if (Error e = checkTableNesting(t, parts)) return e;
    }
    return {};
  }
  // Inline depth is counted from zero here and not added to parts, since the reader's two limits
  // are separate.
  if (inlineDepth(value) > maxValueNesting) return errorf("a value nests deeper than {} levels", maxValueNesting);
  return {};
}

}  // namespace kryvane::toml
