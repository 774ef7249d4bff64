// The run-time description of a configuration record type: its fields in
// declaration order, each with its field name, its TOML tag, its JSON key,
// its type description and type-erased access to the member.
//
// A record type R is described by specialising RecordSchema<R> (records.cpp,
// with field<M>() from codecs.h).
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "imageconfig/toml/value.h"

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

}  // namespace kryvane::imageconfig
