// The generic TOML document: an untyped tree of tables, lists of values,
// lists of tables ([[name]] sections), strings, 64-bit integers and floats,
// booleans and the four date-time kinds.
//
// Two values are equal when they have the same kind and deeply equal
// contents: the integer 1 and the float 1.0 differ, and so do a list of
// tables and a list of values holding the same tables. A NaN float equals
// another NaN, so a document always equals itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kryvane::toml {

struct DateTime {
  enum class Kind : uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };
  Kind kind = Kind::OffsetDateTime;
  int year = 0, month = 0, day = 0;  // unused for LocalTime
  int hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;  // unused for LocalDate
  int offsetMinutes = 0;    // east of UTC; OffsetDateTime only
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

class Value;
using Table = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;
// The elements of [[name]] sections; kept apart from an Array of tables.
struct TableArray {
  std::vector<Table> tables;
};

enum class Kind : uint8_t { None, String, Integer, Float, Boolean, DateTime, List, Map, TableArray };

// The kind's name as used in messages ("string", "integer", "list of tables").
std::string_view kindName(Kind k);

class Value {
 public:
  Value() = default;                             // None: "no value"
  Value(std::string s) : v_(std::move(s)) {}     // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s)) {}   // NOLINT(google-explicit-constructor)
  Value(int64_t i) : v_(i) {}                    // NOLINT(google-explicit-constructor)
  Value(int i) : v_(static_cast<int64_t>(i)) {}  // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}                     // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                       // NOLINT(google-explicit-constructor)
  Value(DateTime d) : v_(d) {}                   // NOLINT(google-explicit-constructor)
  Value(Array a) : v_(std::move(a)) {}           // NOLINT(google-explicit-constructor)
  Value(Table t) : v_(std::move(t)) {}           // NOLINT(google-explicit-constructor)
  Value(TableArray t) : v_(std::move(t)) {}      // NOLINT(google-explicit-constructor)

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool isNone() const { return kind() == Kind::None; }
  [[nodiscard]] bool isString() const { return kind() == Kind::String; }
  [[nodiscard]] bool isInteger() const { return kind() == Kind::Integer; }
  [[nodiscard]] bool isFloat() const { return kind() == Kind::Float; }
  [[nodiscard]] bool isBool() const { return kind() == Kind::Boolean; }
  [[nodiscard]] bool isDateTime() const { return kind() == Kind::DateTime; }
  [[nodiscard]] bool isArray() const { return kind() == Kind::List; }
  [[nodiscard]] bool isTable() const { return kind() == Kind::Map; }
  [[nodiscard]] bool isTableArray() const { return kind() == Kind::TableArray; }

  // Accessors; calling the wrong one is a programming fault.
  [[nodiscard]] const std::string& asString() const { return std::get<std::string>(v_); }
  [[nodiscard]] int64_t asInteger() const { return std::get<int64_t>(v_); }
  [[nodiscard]] double asFloat() const { return std::get<double>(v_); }
  [[nodiscard]] bool asBool() const { return std::get<bool>(v_); }
  [[nodiscard]] const DateTime& asDateTime() const { return std::get<DateTime>(v_); }
  [[nodiscard]] const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  [[nodiscard]] const Table& asTable() const { return std::get<Table>(v_); }
  Table& asTable() { return std::get<Table>(v_); }
  [[nodiscard]] const TableArray& asTableArray() const { return std::get<TableArray>(v_); }
  TableArray& asTableArray() { return std::get<TableArray>(v_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, std::string, int64_t, double, bool, DateTime, Array, Table, TableArray> v_;
};

bool operator==(const TableArray& a, const TableArray& b);

// Deep equality of two tables (same keys, equal values of the same kinds).
bool equalTables(const Table& a, const Table& b);

// A key segment as TOML text: bare when it is made of A-Z a-z 0-9 _ -,
// otherwise a basic string in double quotes.
std::string keyText(std::string_view segment);
// Appends `s` as a TOML basic string (double quotes, escapes).
void appendBasicString(std::string& out, std::string_view s);
// Segments joined with ".", each written by keyText.
std::string pathText(const std::vector<std::string>& segments);

}  // namespace kryvane::toml
