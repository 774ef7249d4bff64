/*
 * Compares TOML values deeply and turns keys into TOML text. Equality starts at a kind check and
 * recurses through the Value, table and table-array comparisons until it reaches scalars. For
 * output, pathText calls keyText per segment, and keyText falls back to appendBasicString when a
 * segment can't stand bare.
 */
#include "imageconfig/toml/value.h"

#include <cmath>

namespace kryvane::toml {

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::None: return "nothing";
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "bool";
    case Kind::DateTime: return "datetime";
    case Kind::List: return "array";
    case Kind::Map: return "table";
    case Kind::TableArray: return "array of tables";
  }
  return "unknown";
}

// Both maps iterate in key order, so equal tables pair up entry by entry. The size check comes
// first because the loop tests only a's end and would otherwise run ib past b.
bool equalTables(const Table& a, const Table& b) {
  if (a.size() != b.size()) return false;
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !(ia->second == ib->second)) return false;
  }
  return true;
}

bool operator==(const TableArray& a, const TableArray& b) {
  if (a.tables.size() != b.tables.size()) return false;
  for (size_t i = 0; i < a.tables.size(); ++i) {
    if (!equalTables(a.tables[i], b.tables[i])) return false;
  }
  return true;
}

bool operator==(const Value& a, const Value& b) {
  // Must precede the switch: the accessors use std::get, which throws when the other value holds a
  // different type.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::None: return true;
    case Kind::String: return a.asString() == b.asString();
    case Kind::Integer: return a.asInteger() == b.asInteger();
    case Kind::Float: {
      double x = a.asFloat();
      double y = b.asFloat();
      // NaN compares unequal to itself, hence the extra test. 0.0 and -0.0 count as equal.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Kind::Boolean: return a.asBool() == b.asBool();
    case Kind::DateTime: return a.asDateTime() == b.asDateTime();
    case Kind::List: return a.asArray() == b.asArray();
    case Kind::Map: return equalTables(a.asTable(), b.asTable());
    case Kind::TableArray: return a.asTableArray() == b.asTableArray();
  }
  return false;
}

namespace {
bool isBareKey(std::string_view s) {
  // An empty key has no bare form, so keyText writes it as "".
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

void appendBasicString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '"';
  for (char ch : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the c < 0x20 test.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string keyText(std::string_view segment) {
  if (isBareKey(segment)) return std::string(segment);
  std::string out;
  appendBasicString(out, segment);
  return out;
}

// Quoting keeps a dot inside a segment apart from the separators: the segments a and b.c give
// a."b.c".
std::string pathText(const std::vector<std::string>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '.';
    out += keyText(segments[i]);
  }
  return out;
}

}  // namespace kryvane::toml
