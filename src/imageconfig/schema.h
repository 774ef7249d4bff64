// The run-time description of the configuration records.
//
// Each record type has one RecordInfo: its fields in declaration order, each
// with its field name, its TOML tag, its JSON key, its type description and
// type-erased access to the member. That one description drives TOML
// decoding (with decode metadata), TOML and JSON encoding, JSON decoding,
// and the schema questions of amendments (fieldKey, fits) and of the
// self-check (walking every key of the schema).
//
// A record type R is described by specialising RecordSchema<R> (records.cpp).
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

namespace kryvane::imageconfig {

using Json = nlohmann::ordered_json;

enum class TypeKind : uint8_t {
  Bool,
  Int,   // signed integers of any width
  Uint,  // unsigned integers of any width
  Float,
  String,
  List,      // a list of elem()
  Map,       // string keys, values of elem()
  Record,    // record()
  Optional,  // may be absent; elem() when present
  Any,       // any value
  Custom,    // decodes itself from a TOML value (self-decoding)
};

struct RecordInfo;

struct TypeInfo {
  std::string_view name;  // "bool", "int", "[]string", "map[string]uint16", "*PortSet", "TunnelConfig"
  TypeKind kind;
  const TypeInfo& (*elem)() = nullptr;      // List, Map, Optional
  const RecordInfo& (*record)() = nullptr;  // Record
};

struct TomlDecodeState;
struct JsonDecodeState;

struct FieldInfo {
  std::string_view name;     // the field's own name ("LogLevel")
  std::string_view tomlTag;  // the TOML tag; the key is the part before ","
  std::string_view jsonKey;
  bool jsonOmitEmpty = false;
  const TypeInfo& (*type)() = nullptr;

  Error (*decodeTOML)(void* record, const toml::Value& v, TomlDecodeState& st) = nullptr;
  toml::Value (*encodeTOML)(const void* record) = nullptr;  // None: left out
  Json (*encodeJSON)(const void* record) = nullptr;
  bool (*isEmpty)(const void* record) = nullptr;
  Error (*decodeJSON)(void* record, const Json& v, JsonDecodeState& st) = nullptr;

  // The TOML key: the tag up to the first ","; the field name when that is
  // empty or "-".
  [[nodiscard]] std::string_view tomlKey() const;
};

struct RecordInfo {
  std::string_view name;
  std::vector<FieldInfo> fields;
  // The field whose name is exactly `name`, or nullptr.
  [[nodiscard]] const FieldInfo* fieldByName(std::string_view name) const;
};

template <typename R>
struct RecordSchema;  // static const RecordInfo& get();

template <typename R>
concept Described = requires {
  { RecordSchema<R>::get() } -> std::same_as<const RecordInfo&>;
};

// ---- decoding state -------------------------------------------------------

// What the TOML reader reports about a decode into a record.
struct DecodeMeta {
  std::vector<toml::KeyInfo> keys;                  // every key of the file, in file order
  toml::Table raw;                                  // the decoded tree
  std::vector<std::vector<std::string>> undecoded;  // keys not decoded into the record, in file order
};

struct TomlDecodeState {
  const toml::Document* doc = nullptr;
  std::string_view text;  // the text being decoded
  std::vector<std::string> path;
  std::set<std::string> decoded;  // paths joined with '\0'

  void markDecoded();
  // Marks the current path and every key below `v` as decoded.
  void markTree(const toml::Value& v);
  // "toml: line L (last key "K"): incompatible types: ...".
  Error typeError(const toml::Value& v, const TypeInfo& dest) const;
  Error rangeError(const toml::Value& v, const TypeInfo& dest) const;
  // A value's own decoding failure, as a positioned parse error.
  Error ownError(const Error& cause) const;
  [[nodiscard]] std::string pathText() const;
  [[nodiscard]] toml::Position position() const;
};

struct JsonDecodeState {
  std::vector<std::string> path;  // record name, then keys
  Error typeError(const Json& v, const TypeInfo& dest) const;
};

// The names error texts give JSON value kinds: "string", "float64",
// "bool", "[]interface {}", "map[string]interface {}", "<nil>".
std::string_view jsonTypeName(const Json& v);
std::string_view jsonKindText(const Json& v);  // "string", "number", "bool", "array", "object", "null"

Error decodeRecordTOML(const RecordInfo& info, void* record, const toml::Table& table, TomlDecodeState& st);
toml::Table encodeRecordTOML(const RecordInfo& info, const void* record);
Json encodeRecordJSON(const RecordInfo& info, const void* record);
Error decodeRecordJSON(const RecordInfo& info, void* record, const Json& v, JsonDecodeState& st);

// A copy of v in which every number is a 64-bit float.
Json numbersAsFloats(const Json& v);

// ---- codecs per C++ type ----------------------------------------------------

template <typename T, typename Enable = void>
struct Codec;

template <>
struct Codec<bool> {
  static const TypeInfo& type() {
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
  static constexpr TypeKind kind = std::is_signed_v<I> ? TypeKind::Int : TypeKind::Uint;
  static bool inRange(int64_t x) {
    if constexpr (std::is_signed_v<I>) {
      return x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max();
    } else {
      return x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<I>::max();
    }
  }
  static Error fromTOML(const toml::Value& v, I& out, TomlDecodeState& st, const TypeInfo& t) {
    if (!v.isInteger()) return st.typeError(v, t);
    if (!inRange(v.asInteger())) return st.rangeError(v, t);
    out = static_cast<I>(v.asInteger());
    return {};
  }
  static Error fromJSON(const Json& v, I& out, JsonDecodeState& st, const TypeInfo& t) {
    if (v.is_null()) return {};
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
  static const TypeInfo& type() {
    static const TypeInfo t{"[]uint8", TypeKind::List, &Codec<uint8_t>::type};
    return t;
  }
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
  static Error fromJSON(const Json& v, Bytes& out, JsonDecodeState& st) {
    if (v.is_null()) return {};
    if (!v.is_string()) return st.typeError(v, type());
    auto b = base64Decode(v.get_ref<const std::string&>());
    if (!b.ok()) return b.error();
    out = std::move(*b);
    return {};
  }
};

template <>
struct Codec<Time> {
  static const TypeInfo& type() {
    static const TypeInfo t{"time.Time", TypeKind::Custom};
    return t;
  }
  static Error fromTOML(const toml::Value& v, Time& out, TomlDecodeState& st) {
    if (v.isDateTime()) {
      const auto& d = v.asDateTime();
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
    uint8_t x = static_cast<uint8_t>(out);
    if (Error e = IntCodec<uint8_t>::fromJSON(v, x, st, type())) return e;
    out = static_cast<Role>(x);
    return {};
  }
};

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
  static Json toJSON(const Duration& v) {
    Json j = Json::object();
    j["duration"] = v.Duration.count();
    return j;
  }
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
    st.markTree(v);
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
  static Error fromJSON(const Json& v, PortSet& out, JsonDecodeState&) { return out.decodeJSONValue(v); }
};

// Any JSON value, carried as it is.
template <>
struct Codec<Json> {
  static const TypeInfo& type() {
    static const TypeInfo t{"interface {}", TypeKind::Any};
    return t;
  }
  static Error fromTOML(const toml::Value& v, Json& out, TomlDecodeState& st);
  static toml::Value toTOML(const Json& v);
  static Json toJSON(const Json& v) { return v; }
  static bool empty(const Json& v) { return v.is_null(); }
  // As a JSON reader fills an any-typed field: every number a 64-bit float.
  static Error fromJSON(const Json& v, Json& out, JsonDecodeState&) {
    out = numbersAsFloats(v);
    return {};
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static const TypeInfo& type() {
    static const std::string name = "*" + std::string(Codec<T>::type().name);
    static const TypeInfo t{name, TypeKind::Optional, &Codec<T>::type};
    return t;
  }
  static Error fromTOML(const toml::Value& v, std::optional<T>& out, TomlDecodeState& st) {
    T value{};
    if (out) value = *out;
    if (Error e = Codec<T>::fromTOML(v, value, st)) return e;
    out = std::move(value);
    return {};
  }
  static toml::Value toTOML(const std::optional<T>& v) { return v ? Codec<T>::toTOML(*v) : toml::Value(); }
  static Json toJSON(const std::optional<T>& v) { return v ? Codec<T>::toJSON(*v) : Json(nullptr); }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
  static Error fromJSON(const Json& v, std::optional<T>& out, JsonDecodeState& st) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (Error e = Codec<T>::fromJSON(v, value, st)) return e;
    out = std::move(value);
    return {};
  }
};

template <typename T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static const TypeInfo& type() {
    static const std::string name = "[]" + std::string(Codec<T>::type().name);
    static const TypeInfo t{name, TypeKind::List, &Codec<T>::type};
    return t;
  }
  static Error fromTOML(const toml::Value& v, std::vector<T>& out, TomlDecodeState& st) {
    std::vector<T> result;
    if (v.isArray()) {
      for (const auto& e : v.asArray()) {
        T item{};
        if (Error err = Codec<T>::fromTOML(e, item, st)) return err;
        result.push_back(std::move(item));
      }
    } else if (v.isTableArray()) {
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
      st.path.push_back(k);
      st.markDecoded();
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

template <Described R>
struct Codec<R> {
  static const RecordInfo& info() { return RecordSchema<R>::get(); }
  static const TypeInfo& type() {
    static const TypeInfo t{RecordSchema<R>::name, TypeKind::Record, nullptr, &RecordSchema<R>::get};
    return t;
  }
  static Error fromTOML(const toml::Value& v, R& out, TomlDecodeState& st) {
    if (!v.isTable()) return st.typeError(v, type());
    return decodeRecordTOML(info(), &out, v.asTable(), st);
  }
  static toml::Value toTOML(const R& v) { return encodeRecordTOML(info(), &v); }
  static Json toJSON(const R& v) { return encodeRecordJSON(info(), &v); }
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
  f.tomlTag = tomlTag.empty() ? key : tomlTag;
  f.jsonKey = key;
  f.jsonOmitEmpty = jsonOmitEmpty;
  f.type = &Codec<T>::type;
  f.decodeTOML = [](void* r, const toml::Value& v, TomlDecodeState& st) {
    return Codec<T>::fromTOML(v, static_cast<R*>(r)->*M, st);
  };
  f.encodeTOML = [](const void* r) { return Codec<T>::toTOML(static_cast<const R*>(r)->*M); };
  f.encodeJSON = [](const void* r) { return Codec<T>::toJSON(static_cast<const R*>(r)->*M); };
  f.isEmpty = [](const void* r) { return Codec<T>::empty(static_cast<const R*>(r)->*M); };
  f.decodeJSON = [](void* r, const Json& v, JsonDecodeState& st) {
    return Codec<T>::fromJSON(v, static_cast<R*>(r)->*M, st);
  };
  return f;
}

// ---- entry points -------------------------------------------------------------

// Decodes TOML text into `out`. Keys match fields exactly first and then
// without regard to case; other keys are ignored and listed in
// meta->undecoded. A syntax error or a value's own decoding error carries a
// toml::ParseError; a value of the wrong type gives "toml: line L (last key
// "K"): incompatible types: ...". `meta` (may be null) is filled whenever
// the text parses, also when a value fails to decode.
Error decodeTOMLInto(std::string_view text, const RecordInfo& info, void* out, DecodeMeta* meta);
// Decodes a generic table into a record (no positions in error texts).
Error decodeTableInto(const toml::Table& table, const RecordInfo& info, void* out);
// The same from a document already parsed from `text`.
Error decodeDocumentInto(const toml::Document& doc, std::string_view text, const RecordInfo& info, void* out,
                         DecodeMeta* meta);
// The same for a document used no more: its tree and keys move into `meta`
// instead of being copied (a file of many keys is not held twice).
Error decodeDocumentInto(toml::Document&& doc, std::string_view text, const RecordInfo& info, void* out,
                         DecodeMeta* meta);

template <Described R>
Error decodeTOML(std::string_view text, R& out, DecodeMeta* meta = nullptr) {
  return decodeTOMLInto(text, RecordSchema<R>::get(), &out, meta);
}

// The record as a generic TOML document (absent optional values left out).
template <Described R>
toml::Table toTOMLDocument(const R& r) {
  return encodeRecordTOML(RecordSchema<R>::get(), &r);
}

// Compact JSON text. "<", ">", "&", U+2028 and U+2029 are written as
// \u escapes, so the text is safe to embed in HTML and JavaScript; invalid
// UTF-8 becomes U+FFFD.
std::string dumpJSON(const Json& j);

// Compact JSON with every field in declaration order.
template <Described R>
std::string encodeJSON(const R& r) {
  return dumpJSON(encodeRecordJSON(RecordSchema<R>::get(), &r));
}

Error decodeJSONInto(std::string_view text, const RecordInfo& info, void* out);

// Reads JSON text into `out`; keys match fields exactly first and then
// without regard to case; unknown keys are ignored.
template <Described R>
Error decodeJSON(std::string_view text, R& out) {
  return decodeJSONInto(text, RecordSchema<R>::get(), &out);
}

}  // namespace kryvane::imageconfig
