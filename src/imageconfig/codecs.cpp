/*
 * Moves values between parsed TOML or JSON trees and C++ records that are described by lists of
 * fields. A decode gives each matching value to its field's codec, and nested records come back
 * into the same functions through their own codecs. A state object goes along, and its path names
 * the value in hand, so error texts have to be built before that path is popped. For TOML, each
 * path reached also goes into a set, which undecoded() later compares with the file's keys.
 * Encoding walks the same field lists and needs no state.
 */
#include "imageconfig/codecs.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <unordered_map>

#include "base/text.h"

namespace kryvane::imageconfig {

// ---- TOML decoding state ----------------------------------------------------

namespace {

// The NUL separator keeps key boundaries apart: {"a", "b"} gives a text that differs from the
// single key "a.b". Marking and lookup must both use this form.
std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '\0';
    out += path[i];
  }
  return out;
}

// Records the path of every key under v and leaves path as it found it. Array elements add no
// segment, so the same key in two elements gives one path, held once in the set.
void markBelow(std::set<std::string>& decoded, std::vector<std::string>& path, const toml::Value& v) {
  auto table = [&](const toml::Table& t) {
    for (const auto& [k, e] : t) {
      path.push_back(k);
      decoded.insert(joinPath(path));
      markBelow(decoded, path, e);
      path.pop_back();
    }
  };
  if (v.isTable()) {
    table(v.asTable());
  } else if (v.isTableArray()) {
    for (const auto& t : v.asTableArray().tables) table(t);
  } else if (v.isArray()) {
    for (const auto& e : v.asArray()) markBelow(decoded, path, e);
  }
}

std::string_view tomlTypeName(const toml::Value& v) {
  switch (v.kind()) {
    case toml::Kind::None: return "nothing";
    case toml::Kind::String: return "string";
    case toml::Kind::Integer: return "integer";
    case toml::Kind::Float: return "float";
    case toml::Kind::Boolean: return "bool";
    case toml::Kind::DateTime: return "datetime";
    case toml::Kind::List: return "array";
    case toml::Kind::Map: return "table";
    case toml::Kind::TableArray: return "array of tables";
  }
  return "unknown";
}

}  // namespace

void TomlDecodeState::markDecoded() { decoded.insert(joinPath(path)); }

// For values taken whole, whose inner keys no record visits; without this, undecoded() would list
// those keys.
void TomlDecodeState::markTree(const toml::Value& v) {
  markDecoded();
  markBelow(decoded, path, v);
}

// A key counts as read only if its own full path was marked, so a key can be listed although its
// parent table was decoded.
std::vector<std::vector<std::string>> TomlDecodeState::undecoded(const std::vector<toml::KeyInfo>& keys) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& k : keys) {
    if (decoded.count(joinPath(k.segments)) == 0) out.push_back(k.segments);
  }
  return out;
}

// For messages only: {"a.b"} and {"a", "b"} look alike here, so lookups use joinPath().
std::string TomlDecodeState::pathText() const {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i];
  }
  return out;
}

// Takes the nearest key with a known place: for a.b.c it asks for a.b.c, then a.b, then a, and
// stops at the first line above 0. With no document or no hit it returns a default Position.
toml::Position TomlDecodeState::position() const {
  if (doc == nullptr) return {};
  std::vector<std::string> p = path;
  while (!p.empty()) {
    toml::Position pos = doc->positionOf(p);
    if (pos.line > 0) return pos;
    p.pop_back();
  }
  return {};
}

Error TomlDecodeState::typeError(const toml::Value& v, const TypeInfo& dest) const {
  return errorf("toml: line {} (last key {}): incompatible types: TOML value has type {}; destination has type {}",
                position().line, quote(pathText()), tomlTypeName(v), dest.name);
}

// v must hold an integer, since its value goes into the text: 300 for a uint8 reads "300 is out of
// range for uint8".
Error TomlDecodeState::rangeError(const toml::Value& v, const TypeInfo& dest) const {
  return errorf("toml: line {} (last key {}): {} is out of range for {}", position().line, quote(pathText()),
                v.asInteger(), dest.name);
}

// Reports a failure of the value's own parser with that parser's message. The position is looked
// up by key path, so it does not tell where inside the value parsing stopped.
Error TomlDecodeState::ownError(const Error& cause) const {
  toml::ParseError pe;
  pe.message = cause.text();
  toml::Position pos = position();
  pe.line = pos.line;
  pe.column = pos.column;
  pe.length = 1;
  pe.lastKey = pathText();
  pe.input = std::string(text);
  return toml::makeParseError(std::move(pe));
}

// ---- JSON decoding state -------------------------------------------------------

std::string_view jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer: return "int64";
    case Json::value_t::number_unsigned: return "uint64";
    case Json::value_t::number_float: return "float64";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "[]uint8";
  }
}

std::string_view jsonKindText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "binary";
  }
}

// The path begins with the record's name, so 300 for a uint8 field reads like "json: cannot
// unmarshal number 300 into field R.port of type uint8". An empty path gives the shorter form.
Error JsonDecodeState::typeError(const Json& v, const TypeInfo& dest) const {
  std::string where;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) where += '.';
    where += path[i];
  }
  std::string what(jsonKindText(v));
  if (v.is_number()) what += " " + v.dump();
  if (where.empty()) return errorf("json: cannot unmarshal {} into value of type {}", what, dest.name);
  return errorf("json: cannot unmarshal {} into field {} of type {}", what, where, dest.name);
}

// ---- records -------------------------------------------------------------------

Error decodeRecordTOML(const RecordInfo& info, void* record, const toml::Table& table, TomlDecodeState& st) {
  using Entry = std::pair<const std::string, toml::Value>;
  // The table is walked once (it may hold many keys no field has): each
  // entry goes to the fields whose key it spells in any case.
  std::unordered_map<std::string, std::vector<size_t>> byFolded;
  for (size_t i = 0; i < info.fields.size(); ++i) {
    const auto& f = info.fields[i];
    // Only the part before the first comma counts, so "-" and "-,x" both keep a field out of TOML.
    // Without a comma, find() gives npos and substr() takes the whole tag.
    if (f.tomlTag.substr(0, f.tomlTag.find(',')) == "-") continue;
    // A list per folded key, because two fields may have keys that differ only in case; both then
    // receive the entry.
    byFolded[toml::foldCase(f.tomlKey())].push_back(i);
  }
  std::vector<std::vector<const Entry*>> matches(info.fields.size());
  std::vector<const Entry*> exact(info.fields.size(), nullptr);
  for (const auto& entry : table) {
    auto it = byFolded.find(toml::foldCase(entry.first));
    if (it == byFolded.end()) continue;
    for (size_t i : it->second) {
      // For a field key "port", an entry "PORT" goes to matches and "port" to exact, whatever
      // their order in the table.
      if (entry.first == info.fields[i].tomlKey()) {
        exact[i] = &entry;
      } else {
        matches[i].push_back(&entry);
      }
    }
  }
  // Goes by field order, not file order, so of several bad values the one for the earliest field
  // is reported. Fields without an entry keep what they held.
  for (size_t i = 0; i < info.fields.size(); ++i) {
    // Spellings that differ only in case are decoded first, the exact key
    // last, so that the exact key wins.
    if (exact[i] != nullptr) matches[i].push_back(exact[i]);
    for (const auto* m : matches[i]) {
      st.path.push_back(m->first);
      // Marks the spelling used in the file, because undecoded() compares with the file's own
      // keys.
      st.markDecoded();
      Error err = info.fields[i].decodeTOML(record, m->second, st);
      // Pops before the check so that a failure also leaves the path balanced; the codec has
      // already built its error text by then.
      st.path.pop_back();
      if (err) return err;
    }
  }
  return {};
}

// The JSON omit flag plays no part here. A field is left out when its tag is "-" or its codec
// yields a None value, as an empty optional does; 0 and "" are written.
toml::Table encodeRecordTOML(const RecordInfo& info, const void* record) {
  toml::Table t;
  for (const auto& f : info.fields) {
    if (f.tomlTag.substr(0, f.tomlTag.find(',')) == "-") continue;
    toml::Value v = f.encodeTOML(record);
    if (!v.isNone()) t.emplace(std::string(f.tomlKey()), std::move(v));
  }
  return t;
}

// TOML tags are not consulted, so a field hidden from TOML still appears. Leaving a field out
// takes both the flag and an empty value.
Json encodeRecordJSON(const RecordInfo& info, const void* record) {
  Json j = Json::object();
  for (const auto& f : info.fields) {
    if (f.jsonOmitEmpty && f.isEmpty(record)) continue;
    j[std::string(f.jsonKey)] = f.encodeJSON(record);
  }
  return j;
}

// Follows the order of the JSON keys. If two spellings of a key reach one field, both are decoded
// in that order, so for a scalar the later one stays, even over an exact match.
Error decodeRecordJSON(const RecordInfo& info, void* record, const Json& v, JsonDecodeState& st) {
  // Only the outermost record adds its name; nested ones find the path already begun. The name is
  // not popped, so it is still there when this returns.
  if (st.path.empty()) st.path.emplace_back(info.name);
  for (const auto& [k, e] : v.items()) {
    const FieldInfo* target = nullptr;
    // All fields are tried for an exact match before any folded one, so an earlier field whose key
    // differs only in case cannot take the value.
    for (const auto& f : info.fields) {
      if (f.jsonKey == k) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      for (const auto& f : info.fields) {
        if (toml::equalFold(f.jsonKey, k)) {
          target = &f;
          break;
        }
      }
    }
    if (target == nullptr) continue;
    st.path.emplace_back(target->jsonKey);
    Error err = target->decodeJSON(record, e, st);
    st.path.pop_back();
    if (err) return err;
  }
  return {};
}

// ---- values that decode themselves ------------------------------------------------

Error Codec<Duration>::fromTOML(const toml::Value& v, Duration& out, TomlDecodeState& st) {
  std::string text;
  switch (v.kind()) {
    case toml::Kind::String: text = v.asString(); break;
    case toml::Kind::Integer: text = std::to_string(v.asInteger()); break;
    case toml::Kind::Float: text = fmt::format("{}", v.asFloat()); break;
    case toml::Kind::Boolean: text = v.asBool() ? "true" : "false"; break;
    default: return st.typeError(v, type());
  }
  auto d = parseDuration(text);
  if (!d.ok()) return st.ownError(d.error());
  out = *d;
  return {};
}

Error Codec<Duration>::fromJSON(const Json& v, Duration& out, JsonDecodeState& st) {
  if (v.is_null()) return {};
  if (!v.is_object()) return st.typeError(v, type());
  for (const auto& [k, e] : v.items()) {
    if (!toml::equalFold(k, "duration")) continue;
    // Starts from the present count because the integer codec leaves n alone on null, which then
    // keeps the duration unchanged.
    int64_t n = out.Duration.count();
    if (Error err = IntCodec<int64_t>::fromJSON(e, n, st, Codec<int64_t>::type())) return err;
    out.Duration = std::chrono::nanoseconds(n);
  }
  return {};
}

namespace {

// Dates become RFC 3339 strings, since JSON has no date type, and a table array becomes a plain
// array of objects.
Json tomlToJson(const toml::Value& v) {
  switch (v.kind()) {
    case toml::Kind::None: return nullptr;
    case toml::Kind::String: return v.asString();
    case toml::Kind::Integer: return v.asInteger();
    case toml::Kind::Float: return v.asFloat();
    case toml::Kind::Boolean: return v.asBool();
    case toml::Kind::DateTime: {
      const auto& d = v.asDateTime();
      return formatRFC3339(
          timeFromCivil(d.year, d.month, d.day, d.hour, d.minute, d.second, d.nanosecond, d.offsetMinutes));
    }
    case toml::Kind::List: {
      Json j = Json::array();
      for (const auto& e : v.asArray()) j.push_back(tomlToJson(e));
      return j;
    }
    case toml::Kind::Map: {
      Json j = Json::object();
      for (const auto& [k, e] : v.asTable()) j[k] = tomlToJson(e);
      return j;
    }
    case toml::Kind::TableArray: {
      Json j = Json::array();
      for (const auto& t : v.asTableArray().tables) j.push_back(tomlToJson(toml::Value(t)));
      return j;
    }
  }
  return nullptr;
}

// Null has no TOML form and becomes a None value, which the containers drop: [1, null, 2] gives
// [1, 2].
toml::Value jsonToToml(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_integer: return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      // 9223372036854775807 still fits and stays an integer; 9223372036854775808 becomes a float.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<double>(u);
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::array: {
      toml::Array a;
      for (const auto& e : v) {
        toml::Value x = jsonToToml(e);
        if (!x.isNone()) a.push_back(std::move(x));
      }
      return a;
    }
    case Json::value_t::object: {
      toml::Table t;
      for (const auto& [k, e] : v.items()) {
        toml::Value x = jsonToToml(e);
        if (!x.isNone()) t.emplace(k, std::move(x));
      }
      return t;
    }
    default: return {};
  }
}

}  // namespace

Error Codec<Json>::fromTOML(const toml::Value& v, Json& out, TomlDecodeState& st) {
  st.markTree(v);
  out = tomlToJson(v);
  return {};
}

toml::Value Codec<Json>::toTOML(const Json& v) { return jsonToToml(v); }

namespace {

// A double holds integers exactly only up to 2^53, so 9007199254740993 turns into
// 9007199254740992.
void floatsInPlace(Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
    return;
  }
  if (v.is_structured()) {
    for (auto& e : v) floatsInPlace(e);
  }
}

}  // namespace

Json numbersAsFloats(const Json& v) {
  // A copy changed in place: rebuilding an ordered object key by key would
  // search its keys once per key.
  Json j = v;
  floatsInPlace(j);
  return j;
}

}  // namespace kryvane::imageconfig
