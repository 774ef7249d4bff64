/*
 * Turns TOML text into a Document, with toml++ doing the parsing. parse() splits the text into
 * lines and runs the reader; on failure it pairs the reader's position with the key that
 * lastKeyBefore() finds by scanning those lines. On success one Builder walks the reader's tree,
 * building the Table values and recording keys and first positions under a shared path stack. That
 * walk does not go in file order, so parse() sorts the keys by position afterwards. The line views
 * point into the input text, which must stay alive for the whole call.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.h"
#include "imageconfig/toml/document.h"

// The reader's internal assertions are turned off in every build type: some
// of them are reachable with malformed input (a table header such as "[=]"
// or "[[[a]]]"), where the reader then goes on to report a proper parse error.
// With NDEBUG the reader would turn them into optimiser assumptions instead,
// so NDEBUG is lifted around the include.
#pragma push_macro("NDEBUG")
#undef NDEBUG
#define TOML_EXCEPTIONS 0               // NOLINT(cppcoreguidelines-macro-usage)
#define TOML_ASSERT(expr) static_cast<void>(0)  // NOLINT(cppcoreguidelines-macro-usage)
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

namespace kryvane::toml {

namespace {

// The NUL separator keeps a segment with a dot apart from a dotted path: {"a.b"} gives "a.b" while
// {"a", "b"} gives "a\0b". Builder and positionOf() must build map keys the same way.
std::string joinKey(const std::vector<std::string>& segs) {
  std::string out;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out += '\0';
    out += segs[i];
  }
  return out;
}

struct Builder {
  std::string_view text;
  std::vector<std::string_view> lines;
  std::vector<std::pair<KeyInfo, size_t>> keys;  // with a sequence number for a stable order
  std::map<std::string, Position> positions;      // every key, listed or not

  // The number of segments of a header's key, reading up to the closing
  // bracket outside quotes.
  static size_t headerSegments(std::string_view h) {
    // Starts at one because n dots separate n + 1 segments. For a."b.c"] the first dot counts, the
    // quoted one is skipped and the bracket ends the scan, which gives 2.
    size_t n = 1;
    char quote = 0;
    bool escaped = false;
    for (char c : h) {
      if (quote != 0) {
        // A backslash escapes only in double quotes; without this step the \" in "a\".b" would
        // seem to close the string and the dot after it would count.
        if (escaped) {
          escaped = false;
        } else if (c == '\\' && quote == '"') {
          escaped = true;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '"' || c == '\'') quote = c;
      else if (c == '.') ++n;
      else if (c == ']') break;
    }
    return n;
  }

  void addKey(const std::vector<std::string>& segs, const ::toml::source_position& p) {
    keys.push_back({KeyInfo{segs, Position{static_cast<int>(p.line), static_cast<int>(p.column)}}, keys.size()});
  }

  // Whether a non-inline table at `path` was opened by a header of its own
  // ([a.b] opens a.b, not a): the node starts at a "[" and the header names
  // as many segments as the path has.
  [[nodiscard]] bool isHeader(const ::toml::source_region& src, size_t pathLen) const {
    auto line = static_cast<size_t>(src.begin.line);
    if (line == 0 || line > lines.size()) return false;
    std::string_view l = lines[line - 1];
    size_t col = static_cast<size_t>(src.begin.column);
    // Columns count code points; headers start a line (after blanks), so a
    // byte index works for the leading white space.
    size_t start = l.find_first_not_of(" \t");
    // start is 0-based and the reader's column 1-based, hence the + 1: for "  [a]" start is 2 and
    // the column must be 3.
    if (start == std::string_view::npos || l[start] != '[' || col != start + 1) return false;
    std::string_view h = l.substr(start);
    while (!h.empty() && h.front() == '[') h.remove_prefix(1);
    // For the table a that [a.b] creates on the way, pathLen is 1 but the header names 2 segments,
    // so the test fails.
    return headerSegments(h) == pathLen;
  }

  Value convert(const ::toml::node& n, std::vector<std::string>& path, bool inlineCtx);

  // path names the table being converted: each key is pushed before its value is converted and
  // popped after, so callers get path back unchanged.
  Table convertTable(const ::toml::table& t, std::vector<std::string>& path, bool inlineCtx) {
    Table out;
    for (auto&& [k, v] : t) {
      path.emplace_back(k.str());
      bool listed = true;
      ::toml::source_position pos = k.source().begin;
      // A table that has neither a header nor braces is left out of the key list but still gets a
      // position, so positionOf() can find a after a.b = 2.
      if (const auto* sub = v.as_table(); sub != nullptr && !sub->is_inline()) {
        // Inside an inline table such a table comes from a dotted key.
        listed = !inlineCtx && isHeader(sub->source(), path.size());
        pos = sub->source().begin;
      } else if (const auto* arr = v.as_array(); arr != nullptr && !inlineCtx && isTableArray(*arr)) {
        listed = false;  // each element adds its header below
      }
      if (listed) addKey(path, pos);
      // emplace leaves an existing entry alone, so for a key repeated across [[f]] elements the
      // first element's position stays.
      positions.emplace(joinKey(path), Position{static_cast<int>(pos.line), static_cast<int>(pos.column)});
      out.emplace(std::string(k.str()), convert(v, path, inlineCtx));
      path.pop_back();
    }
    return out;
  }

  static bool isTableArray(const ::toml::array& a) {
    // all_of is true for an empty range, so without this test [] would become a TableArray instead
    // of an empty list.
    if (a.empty()) return false;
    return std::all_of(a.begin(), a.end(), [](const ::toml::node& e) {
      const auto* t = e.as_table();
      return t != nullptr && !t->is_inline();
    });
  }
};

// inlineCtx is true inside inline tables and list values, where no header can occur; it is passed
// down so that nested tables are not tested for one.
Value Builder::convert(const ::toml::node& n, std::vector<std::string>& path, bool inlineCtx) {
  switch (n.type()) {
    case ::toml::node_type::string: return Value(std::string(n.as_string()->get()));
    case ::toml::node_type::integer: return Value(n.as_integer()->get());
    case ::toml::node_type::floating_point: return Value(n.as_floating_point()->get());
    case ::toml::node_type::boolean: return Value(n.as_boolean()->get());
    case ::toml::node_type::date: {
      const auto& d = n.as_date()->get();
      DateTime dt;
      dt.kind = DateTime::Kind::LocalDate;
      dt.year = d.year;
      dt.month = d.month;
      dt.day = d.day;
      return Value(dt);
    }
    case ::toml::node_type::time: {
      const auto& t = n.as_time()->get();
      DateTime dt;
      dt.kind = DateTime::Kind::LocalTime;
      dt.hour = t.hour;
      dt.minute = t.minute;
      dt.second = t.second;
      dt.nanosecond = t.nanosecond;
      return Value(dt);
    }
    case ::toml::node_type::date_time: {
      const auto& v = n.as_date_time()->get();
      DateTime dt;
      dt.kind = v.offset ? DateTime::Kind::OffsetDateTime : DateTime::Kind::LocalDateTime;
      dt.year = v.date.year;
      dt.month = v.date.month;
      dt.day = v.date.day;
      dt.hour = v.time.hour;
      dt.minute = v.time.minute;
      dt.second = v.time.second;
      dt.nanosecond = v.time.nanosecond;
      dt.offsetMinutes = v.offset ? v.offset->minutes : 0;
      return Value(dt);
    }
    case ::toml::node_type::table: {
      const auto& t = *n.as_table();
      return Value(convertTable(t, path, inlineCtx || t.is_inline()));
    }
    case ::toml::node_type::array: {
      const auto& a = *n.as_array();
      if (!inlineCtx && isTableArray(a)) {
        TableArray ta;
        for (const auto& e : a) {
          addKey(path, e.source().begin);
          positions.emplace(joinKey(path), Position{static_cast<int>(e.source().begin.line),
                                                    static_cast<int>(e.source().begin.column)});
          ta.tables.push_back(convertTable(*e.as_table(), path, false));
        }
        return Value(std::move(ta));
      }
      Array out;
      out.reserve(a.size());
      // Elements add no path segment: in m = [{n = 1}] the inner key is listed as m.n.
      for (const auto& e : a) out.push_back(convert(e, path, true));
      return Value(std::move(out));
    }
    case ::toml::node_type::none: break;
  }
  return {};
}

// Carriage returns count as blanks, since splitLines() cuts at "\n" alone and leaves the "\r" of a
// CRLF ending on the line.
std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The last key read before (line, column): the current table followed by
// the key of the last key/value line, found with a plain line scan.
std::string lastKeyBefore(const std::vector<std::string_view>& lines, int line, int column) {
  std::vector<std::string> table;
  std::vector<std::string> last;
  for (size_t i = 0; i < lines.size() && static_cast<int>(i) < line; ++i) {
    std::string_view l = lines[i];
    bool errorLine = static_cast<int>(i) + 1 == line;
    std::string t = trimSpace(l);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // A header on the error line was not accepted, so the key before it stands: a second [a]
      // after b = 1 reports a.b.
      if (errorLine) break;
      std::string_view h = t;
      while (!h.empty() && h.front() == '[') h.remove_prefix(1);
      auto close = h.rfind(']');
      if (close != std::string_view::npos) h = h.substr(0, close);
      while (!h.empty() && h.back() == ']') h.remove_suffix(1);
      table = splitDottedKey(h);
      last = table;
      continue;
    }
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    // On the error line the key counts only if its "=" lies before the error; + 1 turns the
    // 0-based eq into a column. For "= 1" with the error in column 1, 1 >= 1 ends the scan with no
    // key.
    if (errorLine && static_cast<int>(eq) + 1 >= column) break;
    auto segs = splitDottedKey(l.substr(0, eq));
    last = table;
    last.insert(last.end(), segs.begin(), segs.end());
  }
  std::string out;
  for (size_t i = 0; i < last.size(); ++i) {
    if (i > 0) out += '.';
    out += last[i];
  }
  return out;
}

// Line n is lines[n - 1]. Text that ends in "\n" gives a last empty line and empty text gives one
// empty line, so the result has at least one entry.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

// Single quotes are handled like double ones, and escapes are not decoded. a."b.c" gives {a, b.c};
// empty text gives one empty segment.
std::vector<std::string> splitDottedKey(std::string_view text) {
  std::vector<std::string> segs;
  std::string cur;
  bool quoted = false;
  char quoteChar = 0;
  for (char c : text) {
    if (quoted) {
      if (c == quoteChar) {
        quoted = false;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quoted = true;
      quoteChar = c;
    } else if (c == '.') {
      segs.push_back(trimSpace(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  segs.push_back(trimSpace(cur));
  return segs;
}

Position Document::positionOf(const std::vector<std::string>& segments) const {
  auto it = firstPositions.find(joinKey(segments));
  return it == firstPositions.end() ? Position{} : it->second;
}

std::string ParseError::text() const {
  if (lastKey.empty()) return fmt::format("toml: line {}: {}", line, message);
  return fmt::format("toml: line {} (last key {}): {}", line, quote(lastKey), message);
}

Error makeParseError(ParseError pe) {
  // Built before the return statement because pe is moved there, and the order in which function
  // arguments are evaluated is unspecified.
  std::string t = pe.text();
  return Error::withPayload<ParseError>(std::move(pe), std::move(t));
}

Result<Document> parse(std::string_view text) {
  auto lines = splitLines(text);
  ::toml::parse_result r = ::toml::parse(text);
  if (!r) {
    const auto& e = r.error();
    ParseError pe;
    pe.message = std::string(e.description());
    pe.line = static_cast<int>(e.source().begin.line);
    pe.column = static_cast<int>(e.source().begin.column);
    pe.length = 1;
    pe.lastKey = lastKeyBefore(lines, pe.line, pe.column);
    pe.input = std::string(text);
    return makeParseError(std::move(pe));
  }
  Builder b{text, lines, {}, {}};
  std::vector<std::string> path;
  Document doc;
  doc.root = b.convertTable(r.table(), path, false);
  // The reader's tables iterate by key, not by file position; line, column and then sequence
  // number give file order.
  std::stable_sort(b.keys.begin(), b.keys.end(), [](const auto& x, const auto& y) {
    const Position& a = x.first.position;
    const Position& c = y.first.position;
    if (a.line != c.line) return a.line < c.line;
    if (a.column != c.column) return a.column < c.column;
    return x.second < y.second;
  });
  doc.keys.reserve(b.keys.size());
  for (auto& [k, seq] : b.keys) doc.keys.push_back(std::move(k));
  doc.firstPositions = std::move(b.positions);
  return doc;
}

// Text that does not parse counts as different, and the parse error is dropped.
bool sameDoc(std::string_view text, const Table& doc) {
  auto r = parse(text);
  return r.ok() && equalTables(r->root, doc);
}

}  // namespace kryvane::toml
