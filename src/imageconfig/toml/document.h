// Reading and writing TOML text as a generic document.
//
// parse() decodes text into a Table and also reports where each key was
// defined: every key of the file (table headers, key/value pairs, and keys
// inside inline tables) in file order, each as its list of segments. A
// syntax error comes back as an Error carrying a ParseError payload with a
// position and the last key read before it.
//
// encodeTOML() writes a document in a fixed layout: within each table the
// keys whose values are not tables come first, then the sub-tables and lists
// of tables, each group sorted by key; key lines are indented by two spaces
// per level of nesting, table headers by two spaces per level beyond the
// first, and a blank line precedes every top-level header and every [[...]]
// header except at the very start. Its output decodes back to the same
// document. The one shape TOML cannot express, a list of tables inside a
// list of values, is written as a list of inline tables.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "imageconfig/toml/value.h"

namespace kryvane::toml {

struct Position {
  int line = 0;    // 1-based; 0 when unknown
  int column = 0;  // 1-based, in code points
};

struct KeyInfo {
  std::vector<std::string> segments;
  Position position;
};

// A decoded file: the tree and the keys it defines.
struct Document {
  Table root;
  std::vector<KeyInfo> keys;  // file order; a [[x]] header appears once per element
  // Where the key (or table) with these segments was first defined;
  // line 0 when it was not.
  [[nodiscard]] Position positionOf(const std::vector<std::string>& segments) const;
  std::map<std::string, Position> firstPositions;  // segments joined with '\0'
};

// A syntax error (or a value's own decoding error) with its place.
struct ParseError {
  std::string message;  // what is wrong, without the position
  std::string usage;    // extra help text; usually empty
  int line = 0;
  int column = 0;
  int length = 1;       // how many characters the error spans
  std::string lastKey;  // dotted text of the last key read before the error
  std::string input;    // the text being decoded

  // "toml: line L (last key "K"): message", or without the key part when
  // no key was read.
  [[nodiscard]] std::string text() const;
};

// An Error whose text is pe.text() and whose payload is pe.
Error makeParseError(ParseError pe);

// Decodes TOML text. Input is limited to what TOML 1.0 allows (valid UTF-8,
// 64-bit integers, nesting bounded by the reader).
Result<Document> parse(std::string_view text);

// Writes the document as TOML text (layout above). Fails only for text that
// is not valid UTF-8 in a key or string, or nesting deeper than 512 levels.
Result<std::string> encodeTOML(const Table& doc);

// Whether `text` decodes without error to a document equal to `doc`.
bool sameDoc(std::string_view text, const Table& doc);

// Two texts equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// `s` case-folded code point by code point (bytes that are not UTF-8 stay):
// equalFold(a, b) exactly when foldCase(a) == foldCase(b).
std::string foldCase(std::string_view s);

// The key under which `table` holds `key`: `key` itself when present;
// otherwise a key equal to it under case folding, the last in key order
// when several are (the one whose value the record decoder keeps);
// otherwise `key` unchanged.
std::string docKey(const Table& table, std::string_view key);

// What the reader accepts: keys of at most maxKeyParts parts (so tables
// nested at most that deep, since the writer names each in a header), and
// inline values (lists, inline tables) nested at most maxValueNesting deep.
inline constexpr size_t maxKeyParts = 128;
inline constexpr size_t maxValueNesting = 255;
// Nil when `value`, written under a key of `parts` parts, stays within the
// reader's limits; otherwise what goes beyond them.
Error checkNesting(const Value& value, size_t parts);

// The dotted-key segments of `line` text, as a simple reader sees them:
// double quotes switch quoting and are dropped, "." outside quotes ends a
// segment, white space around segments is trimmed.
std::vector<std::string> splitDottedKey(std::string_view text);

}  // namespace kryvane::toml
