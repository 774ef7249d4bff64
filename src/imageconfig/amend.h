// Amendments: edits of a local configuration document named by dotted
// paths in the terms of the ImageConfig schema, with JSON values.
//
// A priority amendment replaces the setting (a null value removes it); an
// ordinary one only fills gaps: it adds missing keys and list elements,
// merges tables key by key, and replaces a setting only when it is empty,
// zero or false. An amendment that cannot be applied is logged and skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "imageconfig/records.h"
#include "imageconfig/schema.h"
#include "imageconfig/toml/value.h"

namespace kryvane::imageconfig {

// The most values (scalars, lists, tables, counted together) that one
// amendment may carry.
inline constexpr size_t maxAmendmentValues = 100000;

// Applies the amendments in order; each one that fails is logged ("skipping
// the config amendment of F: E") and skipped. Returns how many applied.
int amendDoc(toml::Table& doc, const std::vector<ConfigAmendment>& amendments);
// Applies one amendment, or fails and leaves the document as it was.
Error amendOne(toml::Table& doc, const ConfigAmendment& amendment);

struct SegmentKey {
  std::string key;
  const TypeInfo* type = nullptr;  // nullptr: no schema below this segment
};
// The TOML key and schema type for one path segment below record type t
// (t may be nullptr). The field is found by upperFirst(seg), exactly.
SegmentKey fieldKey(const TypeInfo* t, std::string_view seg);
// The record type behind a field type (through optional wrappers), or nullptr.
const TypeInfo* structType(const TypeInfo* t);
// "URLPath" -> "urlPath", "FIPSModeOff" -> "fipsModeOff", "Debug" -> "debug".
std::string lowerCamel(std::string_view s);
std::string upperFirst(std::string_view s);

// A JSON value as a TOML document value; a null gives a None value.
Result<toml::Value> tomlValue(const Json& v);
// Whether a converted (non-null) value suits the schema field type.
bool fits(const TypeInfo& t, const toml::Value& v);
// The merged value of an ordinary amendment (existing may be None).
toml::Value mergeTOML(toml::Value existing, const toml::Value& value);
bool sameValue(const toml::Value& a, const toml::Value& b);
bool isZeroValue(const toml::Value& v);
// A list of values or of tables seen as one list of values; false when v
// is neither.
bool tomlList(const toml::Value& v, toml::Array& out);
bool containsValue(const toml::Array& list, const toml::Value& x);

}  // namespace kryvane::imageconfig
