// How each C++ type of a record field decodes from and encodes to TOML and
// JSON (Codec<T>), the state a decode carries, and field<M>(), which
// describes one member of a record with its codec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "imageconfig/duration.h"
#include "imageconfig/portset.h"
#include "imageconfig/toml/document.h"
#include "imageconfig/users.h"

#include "imageconfig/recordinfo.h"

namespace kryvane::imageconfig {

// ---- decoding state -------------------------------------------------------

// What the TOML reader reports about a decode into a record.
struct DecodeMeta {
  std::vector<toml::KeyInfo> keys;                  // every key of the file, in file order
  toml::Table raw;                                  // the decoded tree
  std::vector<std::vector<std::string>> undecoded;  // keys not decoded into the record, in file order
};

// State shared by the codec calls of one TOML decode. Whoever goes down to a key pushes it on
// path, marks it and pops it again, on failure too. With doc null, errors carry a default
// position. text is only a view, so its owner must outlive the decode.
struct TomlDecodeState {
  const toml::Document* doc = nullptr;
  std::string_view text;  // the text being decoded
  // Keys from the root down to the value in hand; array elements add no segment.
  std::vector<std::string> path;
  std::set<std::string> decoded;  // paths joined with '\0'

  void markDecoded();
  // Marks the current path and every key below `v` as decoded.
  void markTree(const toml::Value& v);
  // The keys among `keys` that nothing was decoded into, in their order.
  [[nodiscard]] std::vector<std::vector<std::string>> undecoded(const std::vector<toml::KeyInfo>& keys) const;
  // "toml: line L (last key "K"): incompatible types: ...".
  Error typeError(const toml::Value& v, const TypeInfo& dest) const;
  Error rangeError(const toml::Value& v, const TypeInfo& dest) const;
  // A value's own decoding failure, as a positioned parse error.
  Error ownError(const Error& cause) const;
  [[nodiscard]] std::string pathText() const;
  [[nodiscard]] toml::Position position() const;
};

// List elements and map entries add nothing to the path, so an error inside a list or map names
// the field that holds it.
struct JsonDecodeState {
  std::vector<std::string> path;  // record name, then keys
  Error typeError(const Json& v, const TypeInfo& dest) const;
};

// The names error texts give JSON value kinds: "string", "float64",
// "bool", "[]interface {}", "map[string]interface {}", "<nil>".
std::string_view jsonTypeName(const Json& v);
std::string_view jsonKindText(const Json& v);  // "string", "number", "bool", "array", "object", "null"

// record must point to an object of the type that info describes, because the field accessors cast
// it back without a check. After an error, fields decoded earlier keep their new values, so a
// caller that needs all or nothing must decode into a spare object.
Error decodeRecordTOML(const RecordInfo& info, void* record, const toml::Table& table, TomlDecodeState& st);
toml::Table encodeRecordTOML(const RecordInfo& info, const void* record);
Json encodeRecordJSON(const RecordInfo& info, const void* record);
Error decodeRecordJSON(const RecordInfo& info, void* record, const Json& v, JsonDecodeState& st);

// A copy of v in which every number is a 64-bit float.
Json numbersAsFloats(const Json& v);

// ---- codecs per C++ type ----------------------------------------------------

template <typename T, typename Enable = void>
struct Codec;

// The simplest case of the set of functions every codec offers. The decode functions write out and
// return an empty Error on success. A TOML value of the wrong kind is an error, while JSON null
// succeeds and leaves out unchanged, so a default set beforehand survives. empty() decides whether
// a field with jsonOmitEmpty is written.
template <>
struct Codec<bool> {
  static const TypeInfo& type() {
    // Built on the first call and shared from then on, so the reference stays valid. Other
    // descriptions hold the address of type() rather than of t, which avoids any dependence on the
    // order of static initialisation.
    static const TypeInfo t{"bool", TypeKind::Bool};
    return t;
  }
  static Error fromTOML(const toml::Value& v, bool& out, TomlDecodeState& st) {
    if (!v.isBool()) return st.typeError(v, type());
    out = v.asBool();
    return {};
  }
  static toml::Value toTOML(bool v) { return v; }
  static Json toJSON(bool v) { return v; }
  static bool empty(bool v) { return !v; }
  static Error fromJSON(const Json& v, bool& out, JsonDecodeState& st) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return st.typeError(v, type());
    out = v.get<bool>();
    return {};
  }
};

// int64_t is called "int", not "int64", and this name appears in error texts. The last line serves
// integer types that are none of those listed.
template <typename I>
constexpr std::string_view intTypeName() {
  if constexpr (std::is_same_v<I, int64_t>) return "int";
  if constexpr (std::is_same_v<I, int32_t>) return "int32";
  if constexpr (std::is_same_v<I, int16_t>) return "int16";
  if constexpr (std::is_same_v<I, int8_t>) return "int8";
  if constexpr (std::is_same_v<I, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<I, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<I, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<I, uint8_t>) return "uint8";
  return "int";
}

// Integers; Name gives the type's name when it is not the plain width name.
template <typename I>
struct IntCodec {
  // Follows the signedness of I, for the type descriptions built from it.
  static constexpr TypeKind kind = std::is_signed_v<I> ? TypeKind::Int : TypeKind::Uint;
  // For unsigned types the sign is tested first; otherwise the cast would turn -1 into a huge
  // positive number. For uint8_t, 255 passes while 256 and -1 fail. For uint64_t every x from 0 up
  // passes.
  static bool inRange(int64_t x) {
    if constexpr (std::is_signed_v<I>) {
      return x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max();
    } else {
      return x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<I>::max();
    }
  }
  // Wrong kind and wrong size give different errors: for a uint8_t, "5" is a type error and 300 a
  // range error. A float is refused even when it is whole, such as 5.0. out is written only after
  // both checks.
  static Error fromTOML(const toml::Value& v, I& out, TomlDecodeState& st, const TypeInfo& t) {
    if (!v.isInteger()) return st.typeError(v, t);
    if (!inRange(v.asInteger())) return st.rangeError(v, t);
    out = static_cast<I>(v.asInteger());
    return {};
  }
  // Too large a number is reported as a type error here, with its digits in the text. Floats match
  // neither branch and end at the last line, so 5.0 is refused.
  static Error fromJSON(const Json& v, I& out, JsonDecodeState& st, const TypeInfo& t) {
    if (v.is_null()) return {};
    // Must come before the is_number_integer() test, which is also true for unsigned values. Read
    // as int64_t, 9223372036854775808 would come out negative; here it is compared as uint64_t, so
    // it fits a uint64_t field and is refused for int64_t.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return st.typeError(v, t);
      out = static_cast<I>(u);
      return {};
    }
    if (v.is_number_integer()) {
      auto x = v.get<int64_t>();
      if (!inRange(x)) return st.typeError(v, t);
      out = static_cast<I>(x);
      return {};
    }
    return st.typeError(v, t);
  }
};

// Serves the integer types that have no codec of their own; bool is integral too and is kept out
// by the condition.
template <typename I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static const TypeInfo& type() {
    static const TypeInfo t{intTypeName<I>(), IntCodec<I>::kind};
    return t;
  }
  static Error fromTOML(const toml::Value& v, I& out, TomlDecodeState& st) {
    return IntCodec<I>::fromTOML(v, out, st, type());
  }
  static toml::Value toTOML(I v) {
    if constexpr (std::is_same_v<I, uint64_t>) {
      // TOML integers are signed 64-bit; larger values go as floats.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<double>(v);
    }
    return static_cast<int64_t>(v);
  }
  static Json toJSON(I v) { return v; }
  static bool empty(I v) { return v == 0; }
  static Error fromJSON(const Json& v, I& out, JsonDecodeState& st) {
    return IntCodec<I>::fromJSON(v, out, st, type());
  }
};

// TOML integers are accepted as well, so both 3 and 3.0 give 3.0. The opposite does not hold: the
// integer codecs refuse floats. In JSON any number form is taken.
template <>
struct Codec<double> {
  static const TypeInfo& type() {
    static const TypeInfo t{"float64", TypeKind::Float};
    return t;
  }
  static Error fromTOML(const toml::Value& v, double& out, TomlDecodeState& st) {
    if (v.isFloat()) {
      out = v.asFloat();
    } else if (v.isInteger()) {
      out = static_cast<double>(v.asInteger());
    } else {
      return st.typeError(v, type());
    }
    return {};
  }
  static toml::Value toTOML(double v) { return v; }
  static Json toJSON(double v) { return v; }
  static bool empty(double v) { return v == 0; }
  static Error fromJSON(const Json& v, double& out, JsonDecodeState& st) {
    if (v.is_null()) return {};
    if (!v.is_number()) return st.typeError(v, type());
    out = v.get<double>();
    return {};
  }
};

// Takes strings only: a number or a boolean is an error and is not turned into text.
template <>
struct Codec<std::string> {
  static const TypeInfo& type() {
    static const TypeInfo t{"string", TypeKind::String};
    return t;
  }
  static Error fromTOML(const toml::Value& v, std::string& out, TomlDecodeState& st) {
    if (!v.isString()) return st.typeError(v, type());
    out = v.asString();
    return {};
  }
  static toml::Value toTOML(const std::string& v) { return v; }
  static Json toJSON(const std::string& v) { return v; }
  static bool empty(const std::string& v) { return v.empty(); }
  static Error fromJSON(const Json& v, std::string& out, JsonDecodeState& st) {
    if (v.is_null()) return {};
    if (!v.is_string()) return st.typeError(v, type());
    out = v.get<std::string>();
    return {};
  }
};

// Byte strings: standard Base64 text in JSON and in TOML.
template <>
struct Codec<Bytes> {
  // Described as a list of uint8 although the value travels as text, so the type name in errors is
  // "[]uint8".
  static const TypeInfo& type() {
    static const TypeInfo t{"[]uint8", TypeKind::List, &Codec<uint8_t>::type};
    return t;
  }
  // A value that is not a string is a type error; a string that is not valid Base64 is reported by
  // ownError() with the decoder's message and a position. out keeps its old bytes in both cases.
  static Error fromTOML(const toml::Value& v, Bytes& out, TomlDecodeState& st) {
    if (!v.isString()) return st.typeError(v, type());
    auto b = base64Decode(v.asString());
    if (!b.ok()) return st.ownError(b.error());
    out = std::move(*b);
    return {};
  }
  static toml::Value toTOML(const Bytes& v) { return base64Encode(v); }
  static Json toJSON(const Bytes& v) { return base64Encode(v); }
  static bool empty(const Bytes& v) { return v.empty(); }
  // A Base64 failure is returned as the decoder gave it, without the field path; only a value of
  // the wrong kind names the field.
  static Error fromJSON(const Json& v, Bytes& out, JsonDecodeState& st) {
    if (v.is_null()) return {};
    if (!v.is_string()) return st.typeError(v, type());
    auto b = base64Decode(v.get_ref<const std::string&>());
    if (!b.ok()) return b.error();
    out = std::move(*b);
    return {};
  }
};

// Accepts a TOML date-time or an RFC 3339 string, and writes the string form to both formats. A
// time written to TOML therefore comes back through the string branch.
template <>
struct Codec<Time> {
  static const TypeInfo& type() {
    static const TypeInfo t{"time.Time", TypeKind::Custom};
    return t;
  }
  static Error fromTOML(const toml::Value& v, Time& out, TomlDecodeState& st) {
    if (v.isDateTime()) {
      const auto& d = v.asDateTime();
      // Year, month and day have no 0, so a zero part is replaced by 1: with all three at 0 and
      // the time 07:32:00, the result is 07:32:00 on 1 January of year 1.
      out = timeFromCivil(d.year == 0 ? 1 : d.year, d.month == 0 ? 1 : d.month, d.day == 0 ? 1 : d.day, d.hour,
                          d.minute, d.second, d.nanosecond, d.offsetMinutes);
      return {};
    }
    if (!v.isString()) return st.typeError(v, type());
    auto t = parseRFC3339(v.asString());
    if (!t.ok()) return st.ownError(t.error());
    out = *t;
    return {};
  }
  static toml::Value toTOML(const Time& v) { return formatRFC3339(v); }
  static Json toJSON(const Time& v) { return formatRFC3339(v); }
  // No time counts as empty, so jsonOmitEmpty has no effect on a Time field.
  static bool empty(const Time&) { return false; }
  static Error fromJSON(const Json& v, Time& out, JsonDecodeState& st) {
    if (v.is_null()) return {};
    if (!v.is_string()) return st.typeError(v, type());
    auto t = parseRFC3339(v.get_ref<const std::string&>());
    if (!t.ok()) return t.error();
    out = *t;
    return {};
  }
};

// Read through uint8_t, so 0 to 255 is accepted and anything else is refused. The description
// passed along is this codec's own, so errors say "Role" and not "uint8".
template <>
struct Codec<Role> {
  static const TypeInfo& type() {
    static const TypeInfo t{"Role", TypeKind::Uint};
    return t;
  }
  static Error fromTOML(const toml::Value& v, Role& out, TomlDecodeState& st) {
    uint8_t x = 0;
    if (Error e = IntCodec<uint8_t>::fromTOML(v, x, st, type())) return e;
    out = static_cast<Role>(x);
    return {};
  }
  static toml::Value toTOML(Role v) { return static_cast<int64_t>(v); }
  static Json toJSON(Role v) { return static_cast<uint8_t>(v); }
  static bool empty(Role v) { return static_cast<uint8_t>(v) == 0; }
  static Error fromJSON(const Json& v, Role& out, JsonDecodeState& st) {
    // Starts from the present role, since the integer codec leaves x alone on JSON null; starting
    // from 0 would make null reset the field.
    uint8_t x = static_cast<uint8_t>(out);
    if (Error e = IntCodec<uint8_t>::fromJSON(v, x, st, type())) return e;
    out = static_cast<Role>(x);
    return {};
  }
};

// Carried as a plain uint64_t number in JSON, with errors that name "Permission".
template <>
struct Codec<Permission> {
  static const TypeInfo& type() {
    static const TypeInfo t{"Permission", TypeKind::Uint};
    return t;
  }
  static Error fromTOML(const toml::Value& v, Permission& out, TomlDecodeState& st) {
    uint64_t x = 0;
    if (Error e = IntCodec<uint64_t>::fromTOML(v, x, st, type())) return e;
    out = Permission(x);
    return {};
  }
  static toml::Value toTOML(Permission v) { return Codec<uint64_t>::toTOML(v.Value()); }
  static Json toJSON(Permission v) { return v.Value(); }
  static bool empty(Permission v) { return v.Value() == 0; }
  static Error fromJSON(const Json& v, Permission& out, JsonDecodeState& st) {
    // Holds the present value so that JSON null keeps it, as for Role.
    uint64_t x = out.Value();
    if (Error e = IntCodec<uint64_t>::fromJSON(v, x, st, type())) return e;
    out = Permission(x);
    return {};
  }
};

// Duration: a duration text in TOML; {"duration": nanoseconds} in JSON.
template <>
struct Codec<Duration> {
  static const TypeInfo& type() {
    static const TypeInfo t{"Duration", TypeKind::Custom};
    return t;
  }
  static Error fromTOML(const toml::Value& v, Duration& out, TomlDecodeState& st);
  static toml::Value toTOML(const Duration& v) { return durationString(v); }
  // The count is in nanoseconds, so 1.5 seconds is written as {"duration": 1500000000}.
  static Json toJSON(const Duration& v) {
    Json j = Json::object();
    j["duration"] = v.Duration.count();
    return j;
  }
  // A zero duration is not empty, so jsonOmitEmpty does not drop it.
  static bool empty(const Duration&) { return false; }
  static Error fromJSON(const Json& v, Duration& out, JsonDecodeState& st);
};

// PortSet: decodes itself from any TOML value; JSON as a list of ports.
template <>
struct Codec<PortSet> {
  static const TypeInfo& type() {
    static const TypeInfo t{"PortSet", TypeKind::Custom};
    return t;
  }
  static Error fromTOML(const toml::Value& v, PortSet& out, TomlDecodeState& st) {
    // decodeTOML() is not given the state and cannot mark keys itself. Without this call, keys
    // inside the value would later be listed as undecoded.
    st.markTree(v);
    // The set reports failures without a position; ownError() adds the line and key.
    if (Error e = out.decodeTOML(v)) return st.ownError(e);
    return {};
  }
  static toml::Value toTOML(const PortSet& v) {
    toml::Array a;
    for (uint16_t p : v.AsSliceU16()) a.emplace_back(static_cast<int64_t>(p));
    return a;
  }
  static Json toJSON(const PortSet& v) {
    Json j = Json::array();
    for (uint16_t p : v.AsSliceU16()) j.push_back(p);
    return j;
  }
  static bool empty(const PortSet&) { return false; }
  // The set also decides what JSON null means and which forms are valid. Its error is passed on
  // without the field path.
  static Error fromJSON(const Json& v, PortSet& out, JsonDecodeState&) { return out.decodeJSONValue(v); }
};

// Any JSON value, carried as it is.
template <>
struct Codec<Json> {
  static const TypeInfo& type() {
    static const TypeInfo t{"interface {}", TypeKind::Any};
    return t;
  }
  // Any kind of TOML value is accepted and all keys below it count as decoded. Integers stay
  // integers here, unlike in fromJSON(), where numbers become floats.
  static Error fromTOML(const toml::Value& v, Json& out, TomlDecodeState& st);
  static toml::Value toTOML(const Json& v);
  static Json toJSON(const Json& v) { return v; }
  // Only null is empty: {}, [], 0 and "" are still written when jsonOmitEmpty is set.
  static bool empty(const Json& v) { return v.is_null(); }
  // As a JSON reader fills an any-typed field: every number a 64-bit float.
  static Error fromJSON(const Json& v, Json& out, JsonDecodeState&) {
    out = numbersAsFloats(v);
    return {};
  }
};

// An empty optional is written to JSON as null and to TOML as no key at all. The name gets a
// leading "*", so an optional string is "*string" in type descriptions.
template <typename T>
struct Codec<std::optional<T>> {
  static const TypeInfo& type() {
    // Static and declared before t, so the text exists when t is built and lives as long as t
    // does.
    static const std::string name = "*" + std::string(Codec<T>::type().name);
    static const TypeInfo t{name, TypeKind::Optional, &Codec<T>::type};
    return t;
  }
  static Error fromTOML(const toml::Value& v, std::optional<T>& out, TomlDecodeState& st) {
    // Starts from the value already present, so a table decoded into an optional record changes
    // just the fields it names. Work is done on a copy, and a failure leaves out as it was.
    T value{};
    if (out) value = *out;
    if (Error e = Codec<T>::fromTOML(v, value, st)) return e;
    out = std::move(value);
    return {};
  }
  // The None value is what makes the record and map encoders skip the key.
  static toml::Value toTOML(const std::optional<T>& v) { return v ? Codec<T>::toTOML(*v) : toml::Value(); }
  static Json toJSON(const std::optional<T>& v) { return v ? Codec<T>::toJSON(*v) : Json(nullptr); }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
  static Error fromJSON(const Json& v, std::optional<T>& out, JsonDecodeState& st) {
    // Null empties the optional, while for plain scalars it changes nothing.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    // Starts from a fresh T, not from the present value as in TOML: fields that the JSON object
    // does not name fall back to their defaults.
    T value{};
    if (Error e = Codec<T>::fromJSON(v, value, st)) return e;
    out = std::move(value);
    return {};
  }
};

// Leaves out vectors of uint8_t, since byte strings travel as Base64 text through Codec<Bytes> and
// not as lists of numbers.
template <typename T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static const TypeInfo& type() {
    static const std::string name = "[]" + std::string(Codec<T>::type().name);
    static const TypeInfo t{name, TypeKind::List, &Codec<T>::type};
    return t;
  }
  static Error fromTOML(const toml::Value& v, std::vector<T>& out, TomlDecodeState& st) {
    // Elements are collected aside and moved into out at the end. A decoded list therefore
    // replaces the old one instead of adding to it, and an error in the third element leaves the
    // old list whole.
    std::vector<T> result;
    if (v.isArray()) {
      for (const auto& e : v.asArray()) {
        // A new item for each element, so that fields an element does not name are defaults and
        // not leftovers from the one before.
        T item{};
        if (Error err = Codec<T>::fromTOML(e, item, st)) return err;
        result.push_back(std::move(item));
      }
    } else if (v.isTableArray()) {
      // Tables of a [[name]] array are not Values themselves and are wrapped so that the element
      // codec can take them. They share one path, so a key decoded in one of them counts as
      // decoded for all.
      for (const auto& t : v.asTableArray().tables) {
        T item{};
        if (Error err = Codec<T>::fromTOML(toml::Value(t), item, st)) return err;
        result.push_back(std::move(item));
      }
    } else {
      return st.typeError(v, type());
    }
    out = std::move(result);
    return {};
  }
  static toml::Value toTOML(const std::vector<T>& v) {
    toml::Array a;
    for (const auto& e : v) a.push_back(Codec<T>::toTOML(e));
    return a;
  }
  static Json toJSON(const std::vector<T>& v) {
    Json j = Json::array();
    for (const auto& e : v) j.push_back(Codec<T>::toJSON(e));
    return j;
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
  static Error fromJSON(const Json& v, std::vector<T>& out, JsonDecodeState& st) {
    // Null empties the list, whereas a null map is left as it was.
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return st.typeError(v, type());
    std::vector<T> result;
    for (const auto& e : v) {
      T item{};
      if (Error err = Codec<T>::fromJSON(e, item, st)) return err;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return {};
  }
};

// Decoding merges into the map: entries whose keys do not occur in the input stay. An entry that
// does occur is replaced as a whole. Entries stored before an error remain in out.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static const TypeInfo& type() {
    static const std::string name = "map[string]" + std::string(Codec<T>::type().name);
    static const TypeInfo t{name, TypeKind::Map, &Codec<T>::type};
    return t;
  }
  static Error fromTOML(const toml::Value& v, std::map<std::string, T>& out, TomlDecodeState& st) {
    if (!v.isTable()) return st.typeError(v, type());
    for (const auto& [k, e] : v.asTable()) {
      // The map's keys belong to the file's key paths, so each is pushed and marked like a record
      // key. Otherwise undecoded() would list it and errors would name only the map.
      st.path.push_back(k);
      st.markDecoded();
      // Decoded from defaults and not from out[k], so an old entry under the same key adds nothing
      // to the new one.
      T item{};
      Error err = Codec<T>::fromTOML(e, item, st);
      st.path.pop_back();
      if (err) return err;
      out[k] = std::move(item);
    }
    return {};
  }
  static toml::Value toTOML(const std::map<std::string, T>& v) {
    toml::Table t;
    for (const auto& [k, e] : v) {
      toml::Value x = Codec<T>::toTOML(e);
      // TOML has no null, so an entry without a value, such as an empty optional, is dropped;
      // toJSON() keeps its key with null.
      if (!x.isNone()) t.emplace(k, std::move(x));
    }
    return t;
  }
  static Json toJSON(const std::map<std::string, T>& v) {
    Json j = Json::object();
    for (const auto& [k, e] : v) j[k] = Codec<T>::toJSON(e);
    return j;
  }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
  static Error fromJSON(const Json& v, std::map<std::string, T>& out, JsonDecodeState& st) {
    if (v.is_null()) return {};
    if (!v.is_object()) return st.typeError(v, type());
    for (const auto& [k, e] : v.items()) {
      T item{};
      if (Error err = Codec<T>::fromJSON(e, item, st)) return err;
      out[k] = std::move(item);
    }
    return {};
  }
};

// Joins nested records to the record functions: each checks the kind of the value, then hands the
// object over as an untyped pointer along with its own field list. Decoding writes straight into
// out, so fields not named keep their values, and after an error earlier fields stay changed.
template <Described R>
struct Codec<R> {
  static const RecordInfo& info() { return RecordSchema<R>::get(); }
  static const TypeInfo& type() {
    // Passes the address of get() without calling it, so describing a type does not build its
    // field list, and a record that refers to itself causes no endless loop here.
    static const TypeInfo t{RecordSchema<R>::name, TypeKind::Record, nullptr, &RecordSchema<R>::get};
    return t;
  }
  static Error fromTOML(const toml::Value& v, R& out, TomlDecodeState& st) {
    if (!v.isTable()) return st.typeError(v, type());
    return decodeRecordTOML(info(), &out, v.asTable(), st);
  }
  static toml::Value toTOML(const R& v) { return encodeRecordTOML(info(), &v); }
  static Json toJSON(const R& v) { return encodeRecordJSON(info(), &v); }
  // A nested record is written even when all its fields are empty; wrap it in an optional to make
  // it omittable.
  static bool empty(const R&) { return false; }
  static Error fromJSON(const Json& v, R& out, JsonDecodeState& st) {
    if (v.is_null()) return {};
    if (!v.is_object()) return st.typeError(v, type());
    return decodeRecordJSON(info(), &out, v, st);
  }
};

// ---- field descriptions -----------------------------------------------------

template <typename M>
struct MemberTraits;
// Splits a pointer to member into its record and its value type, so field() needs nothing but the
// member itself.
template <typename R, typename T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};

// Describes the member M; the TOML tag and the JSON key are both `key`
// unless a separate tag is given.
template <auto M>
FieldInfo field(std::string_view name, std::string_view key, bool jsonOmitEmpty = false,
                std::string_view tomlTag = {}) {
  using R = typename MemberTraits<decltype(M)>::Record;
  using T = typename MemberTraits<decltype(M)>::Type;
  FieldInfo f;
  f.name = name;
  // With only a key "port", both formats use "port". A tag of "-" hides the member from TOML in
  // both directions, while JSON goes on using the key.
  f.tomlTag = tomlTag.empty() ? key : tomlTag;
  f.jsonKey = key;
  f.jsonOmitEmpty = jsonOmitEmpty;
  f.type = &Codec<T>::type;
  // The accessors capture nothing, because M, R and T are fixed by the template. They hide the
  // types behind void*, so r must point to an R and not to some other record.
  f.decodeTOML = [](void* r, const toml::Value& v, TomlDecodeState& st) {
    return Codec<T>::fromTOML(v, static_cast<R*>(r)->*M, st);
  };
  f.encodeTOML = [](const void* r) { return Codec<T>::toTOML(static_cast<const R*>(r)->*M); };
  f.encodeJSON = [](const void* r) { return Codec<T>::toJSON(static_cast<const R*>(r)->*M); };
  // Asked by the JSON encoder when jsonOmitEmpty is set; the answer depends on the codec, and
  // some, such as Time, report false for every value.
  f.isEmpty = [](const void* r) { return Codec<T>::empty(static_cast<const R*>(r)->*M); };
  f.decodeJSON = [](void* r, const Json& v, JsonDecodeState& st) {
    return Codec<T>::fromJSON(v, static_cast<R*>(r)->*M, st);
  };
  return f;
}

}  // namespace kryvane::imageconfig
