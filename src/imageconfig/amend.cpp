/*
 * Edits a parsed TOML document by dotted paths and JSON values. amendDoc runs amendOne on one
 * amendment after another, so a later one sees the edits of an earlier one. amendOne converts the
 * value to TOML, turns the path into keys with the help of the schema, and makes its type and
 * nesting checks before it creates or changes a table. A priority amendment then overwrites or
 * erases the key; an ordinary one goes through mergeTOML, which recurses into tables and extends
 * lists. ValueSet and KeyIndex keep those merges fast on large inputs, and ValueSet needs
 * valueHash and sameValue to agree.
 */
#include "imageconfig/amend.h"

#include <fmt/format.h>

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "base/text.h"
#include "imageconfig/toml/document.h"
#include "logger/logger.h"

namespace kryvane::imageconfig {

namespace {

// Bounds the recursion over values that come from outside.
constexpr int maxValueDepth = 256;

// Counts the values of one amendment as it is converted.
struct ValueBudget {
  // Shared by reference through the whole recursion of convert, so it bounds the total and not one
  // level. Containers cost one as well: [1, 2] spends three, and a null member of an object spends
  // one although it is dropped.
  size_t left = maxAmendmentValues;
  bool spend() {
    if (left == 0) return false;
    --left;
    return true;
  }
};

// The top value has depth 0, so depth 256 still passes and 257 fails. The first error ends the
// whole conversion, and no partial value is returned.
Result<toml::Value> convert(const Json& v, int depth, ValueBudget& budget) {
  if (depth > maxValueDepth) return Error("the value is nested too deeply");
  if (!budget.spend()) return errorf("the value holds more than {} values", maxAmendmentValues);
  switch (v.type()) {
    case Json::value_t::null: return toml::Value();
    case Json::value_t::boolean: return toml::Value(v.get<bool>());
    case Json::value_t::number_integer: return toml::Value(v.get<int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      // 2^63 - 1 is the last value that passes; 2^63 would not survive the cast below.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return errorf("{} does not fit a TOML integer", u);
      }
      return toml::Value(static_cast<int64_t>(u));
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Integral values below 2^62 in magnitude become integers; the bound
      // keeps clear of the edge where a float no longer holds every integer
      // and of the int64 limit itself.
      constexpr double limit = 4611686018427387904.0;
      // The range test must come before the cast, since casting a double outside the int64 range
      // is undefined. 1000000.0 becomes the integer 1000000 and -0.0 becomes 0, while 2.5 and 1e19
      // stay floats.
      if (std::trunc(d) == d && std::fabs(d) < limit) return toml::Value(static_cast<int64_t>(d));
      return toml::Value(d);
    }
    case Json::value_t::string: return toml::Value(v.get<std::string>());
    case Json::value_t::array: {
      toml::Array a;
      a.reserve(v.size());
      for (const auto& e : v) {
        auto x = convert(e, depth + 1, budget);
        if (!x.ok()) return x.error();
        // TOML has no null. Dropping the element would shift those after it, so the list is
        // refused, while an object just loses its null member.
        if (x->isNone()) return Error("a list holds a null");
        a.push_back(std::move(*x));
      }
      return toml::Value(std::move(a));
    }
    case Json::value_t::object: {
      toml::Table t;
      for (const auto& [k, e] : v.items()) {
        auto x = convert(e, depth + 1, budget);
        if (!x.ok()) return x.error();
        if (x->isNone()) continue;
        t.emplace(k, std::move(*x));
      }
      return toml::Value(std::move(t));
    }
    default: return errorf("unsupported value {}", jsonTypeName(v));
  }
}

// Loops, so an optional of an optional is stripped too.
const TypeInfo& unwrap(const TypeInfo& t) {
  const TypeInfo* p = &t;
  while (p->kind == TypeKind::Optional) p = &p->elem();
  return *p;
}

// Joins the first n segments as the amendment spells them, for error texts; n must not exceed
// segs.size().
std::string joinSegments(const std::vector<std::string>& segs, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out += segs[i];
  }
  return out;
}

}  // namespace

Result<toml::Value> tomlValue(const Json& v) {
  ValueBudget budget;
  return convert(v, 0, budget);
}

std::string upperFirst(std::string_view s) {
  if (s.empty()) return {};
  size_t len = 1;
  int32_t c = decodeUTF8(s, 0, len);
  // Text whose first bytes do not decode comes back unchanged.
  if (c < 0) return std::string(s);
  std::string out;
  appendUTF8(out, utf8proc_toupper(c));
  out.append(s.substr(len));
  return out;
}

std::string lowerCamel(std::string_view s) {
  // Counts the upper-case characters at the start (by code point).
  std::vector<std::pair<size_t, size_t>> cps;  // offset, length
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    decodeUTF8(s, i, len);
    cps.emplace_back(i, len);
    i += len;
  }
  size_t n = 0;
  for (const auto& [off, len] : cps) {
    size_t l = len;
    int32_t c = decodeUTF8(s, off, l);
    if (c < 0 || !utf8proc_isupper(c)) break;
    ++n;
  }
  if (n == 0) return std::string(s);
  // The last capital of a longer run starts the next word and stays, unless the run is the whole
  // text. "URLPath" has a run of 4 and lowers 3, "Debug" has a run of 1 and lowers it, "ABC"
  // lowers all 3.
  size_t lowerCount = n == cps.size() ? n : (n == 1 ? 1 : n - 1);
  std::string out;
  for (size_t i = 0; i < cps.size(); ++i) {
    auto [off, len] = cps[i];
    if (i < lowerCount) {
      size_t l = len;
      int32_t c = decodeUTF8(s, off, l);
      appendUTF8(out, utf8proc_tolower(c));
    } else {
      out.append(s.substr(off, len));
    }
  }
  return out;
}

const TypeInfo* structType(const TypeInfo* t) {
  if (t == nullptr) return nullptr;
  const TypeInfo& u = unwrap(*t);
  return u.kind == TypeKind::Record ? &u : nullptr;
}

// Only a record itself is searched, so callers strip optionals with structType first. Without a
// match the key is made from the segment's own spelling and the type is null, which switches off
// the type check for it.
SegmentKey fieldKey(const TypeInfo* t, std::string_view seg) {
  if (t != nullptr && t->kind == TypeKind::Record) {
    if (const FieldInfo* f = t->record().fieldByName(upperFirst(seg))) {
      return {std::string(f->tomlKey()), &f->type()};
    }
  }
  return {lowerCamel(seg), nullptr};
}

// Compares the outer kind only; list elements, map values and number ranges are not looked at. An
// integer suits a float field, but a float does not suit an integer field.
bool fits(const TypeInfo& t, const toml::Value& v) {
  const TypeInfo& u = unwrap(t);
  switch (u.kind) {
    case TypeKind::Custom:
    case TypeKind::Any: return true;
    case TypeKind::Bool: return v.isBool();
    case TypeKind::Int:
    case TypeKind::Uint: return v.isInteger();
    case TypeKind::Float: return v.isInteger() || v.isFloat();
    case TypeKind::List: return v.isArray() || v.isTableArray();
    case TypeKind::Map:
    case TypeKind::Record: return v.isTable();
    case TypeKind::String: return v.isString();
    // Not reached, because unwrap has removed the optionals.
    case TypeKind::Optional: return false;
  }
  return false;
}

// Copies the elements into `out`, which stays untouched when the result is false.
bool tomlList(const toml::Value& v, toml::Array& out) {
  if (v.isArray()) {
    out = v.asArray();
    return true;
  }
  if (v.isTableArray()) {
    out.clear();
    for (const auto& t : v.asTableArray().tables) out.emplace_back(t);
    return true;
  }
  return false;
}

bool sameValue(const toml::Value& a, const toml::Value& b) {
  if (a.isArray() || a.isTableArray()) {
    toml::Array x;
    toml::Array y;
    if (!tomlList(a, x) || !tomlList(b, y) || x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!sameValue(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.isTable()) {
    // With equal sizes, finding each key of a in b is enough to show that b has no extra keys.
    if (!b.isTable() || a.asTable().size() != b.asTable().size()) return false;
    for (const auto& [k, e] : a.asTable()) {
      auto it = b.asTable().find(k);
      if (it == b.asTable().end() || !sameValue(e, it->second)) return false;
    }
    return true;
  }
  return a == b;
}

bool containsValue(const toml::Array& list, const toml::Value& x) {
  for (const auto& e : list) {
    if (sameValue(e, x)) return true;
  }
  return false;
}

// None and date-times fall to the default and do not count as zero; mergeTOML handles None on its
// own. NaN is not equal to 0.0, so it counts as a set value, while -0.0 counts as zero.
bool isZeroValue(const toml::Value& v) {
  switch (v.kind()) {
    case toml::Kind::TableArray: return v.asTableArray().tables.empty();
    case toml::Kind::Integer: return v.asInteger() == 0;
    case toml::Kind::Map: return v.asTable().empty();
    case toml::Kind::List: return v.asArray().empty();
    case toml::Kind::String: return v.asString().empty();
    case toml::Kind::Float: return v.asFloat() == 0.0;
    case toml::Kind::Boolean: return !v.asBool();
    default: return false;
  }
}

namespace {

// The result depends on the order of the calls, so equal values must be fed in the same order.
void hashMix(size_t& h, size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

// A hash that agrees with sameValue: equal values hash alike (a list of
// tables and a list of values holding them too; NaNs, 0.0 and -0.0 too).
size_t valueHash(const toml::Value& v) {
  size_t h = 0;
  switch (v.kind()) {
    case toml::Kind::None: return 1;
    case toml::Kind::String: return std::hash<std::string>{}(v.asString());
    case toml::Kind::Integer: return std::hash<int64_t>{}(v.asInteger());
    case toml::Kind::Float: {
      double d = v.asFloat();
      if (std::isnan(d)) return 2;
      return std::hash<double>{}(d == 0.0 ? 0.0 : d);
    }
    case toml::Kind::Boolean: return v.asBool() ? 3 : 4;
    case toml::Kind::DateTime: {
      const auto& d = v.asDateTime();
      for (int64_t x : {int64_t(d.kind), int64_t(d.year), int64_t(d.month), int64_t(d.day), int64_t(d.hour),
                        int64_t(d.minute), int64_t(d.second), int64_t(d.nanosecond), int64_t(d.offsetMinutes)}) {
        hashMix(h, std::hash<int64_t>{}(x));
      }
      return h;
    }
    // The same start value as for a table array below, because sameValue treats the two as equal.
    case toml::Kind::List:
      hashMix(h, 5);
      for (const auto& e : v.asArray()) hashMix(h, valueHash(e));
      return h;
    case toml::Kind::TableArray:
      hashMix(h, 5);
      for (const auto& t : v.asTableArray().tables) hashMix(h, valueHash(toml::Value(t)));
      return h;
    case toml::Kind::Map:
      hashMix(h, 6);
      for (const auto& [k, e] : v.asTable()) {
        hashMix(h, std::hash<std::string>{}(k));
        hashMix(h, valueHash(e));
      }
      return h;
  }
  return h;
}

// The elements of a list, found by value in expected constant time.
class ValueSet {
 public:
  explicit ValueSet(const toml::Array& list) : list_(list) {
    for (size_t i = 0; i < list.size(); ++i) index_.emplace(valueHash(list[i]), i);
  }
  // The hash only narrows the search; sameValue decides, so a collision cannot pass for a match.
  [[nodiscard]] bool contains(const toml::Value& x) const {
    auto [from, to] = index_.equal_range(valueHash(x));
    for (auto it = from; it != to; ++it) {
      if (sameValue(list_[it->second], x)) return true;
    }
    return false;
  }
  // `list` has grown by one element at its end.
  void added() { index_.emplace(valueHash(list_.back()), list_.size() - 1); }

 private:
  // A reference, so the list must outlive the set. The index holds positions and not pointers,
  // which stay right when the list reallocates as it grows.
  const toml::Array& list_;
  std::unordered_multimap<size_t, size_t> index_;
};

// docKey for many look-ups in one table: the case-folded keys are indexed
// once, and keys added later are indexed as they come.
class KeyIndex {
 public:
  explicit KeyIndex(const toml::Table& t) : table_(t) {
    for (const auto& [k, v] : t) note(k);
  }
  // The exact spelling wins over a folded match. An unknown key is returned as it came, ready to
  // be inserted.
  [[nodiscard]] std::string find(const std::string& key) const {
    if (table_.find(key) != table_.end()) return key;
    auto it = folded_.find(toml::foldCase(key));
    return it == folded_.end() ? key : it->second;
  }
  // The last key in key order wins, as in docKey.
  void note(const std::string& key) {
    // With both "Tunnel" and "tunnel" present the index ends at "tunnel", as lower-case letters
    // sort after capitals.
    auto [it, inserted] = folded_.emplace(toml::foldCase(key), key);
    if (!inserted && it->second < key) it->second = key;
  }

 private:
  const toml::Table& table_;
  std::unordered_map<std::string, std::string> folded_;
};

}  // namespace

// Lists are joined, tables merged by recursion, and otherwise the existing value stays unless it
// is None or zero. An empty list therefore gives way to a string, but a filled one does not.
toml::Value mergeTOML(toml::Value existing, const toml::Value& value) {
  toml::Array current;
  if (tomlList(existing, current) && value.isArray()) {
    size_t before = current.size();
    current.reserve(before + value.asArray().size());
    ValueSet seen(current);
    for (const auto& e : value.asArray()) {
      // Each new element enters the set at once, so a repeat inside `value` is added only once.
      // The push must come first, since added() reads the last element of the list.
      if (!seen.contains(e)) {
        current.push_back(e);
        seen.added();
      }
    }
    // Returns the original and not the copy, so a table array with nothing new keeps its kind.
    if (current.size() == before) return existing;
    return toml::Value(std::move(current));
  }
  // A missing setting takes the value whole, so repeats in a new list are kept.
  if (existing.isNone()) return value;
  if (existing.isTable() && value.isTable()) {
    toml::Table& t = existing.asTable();
    KeyIndex keys(t);
    for (const auto& [k, e] : value.asTable()) {
      std::string key = keys.find(k);
      auto it = t.find(key);
      // The old value is moved out of its slot, and the next line must put the merged one back
      // under the same spelling.
      toml::Value merged = mergeTOML(it == t.end() ? toml::Value() : std::move(it->second), e);
      t.insert_or_assign(key, std::move(merged));
      keys.note(key);
    }
    return existing;
  }
  return isZeroValue(existing) ? value : existing;
}

Error amendOne(toml::Table& doc, const ConfigAmendment& a) {
  if (a.Field.empty()) return Error("no field");
  // Counted before splitting: a field of many thousand parts would build
  // (and free, by recursion) tables nested that deep.
  if (static_cast<size_t>(std::count(a.Field.begin(), a.Field.end(), '.')) >= toml::maxKeyParts) {
    // n dots make n + 1 parts, hence the >= above.
    return errorf("the field has more than {} parts", toml::maxKeyParts);
  }
  auto converted = tomlValue(a.Value);
  if (!converted.ok()) return converted.error();
  const toml::Value& value = *converted;

  // Map the dotted path onto schema keys.
  std::vector<std::string> segs;
  // Adjacent, leading or trailing dots give empty segments, which the loop over segs refuses:
  // "a..b" splits into "a", "" and "b".
  for (size_t start = 0;;) {
    size_t dot = a.Field.find('.', start);
    segs.push_back(a.Field.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::vector<std::string> keys;
  const TypeInfo* record = &Codec<ImageConfig>::type();
  const TypeInfo* lastType = nullptr;
  // Follows the schema downwards. After a segment that is unknown or not a record, `record` is
  // null and the remaining keys come from lowerCamel alone. lastType ends as the type of the last
  // segment.
  for (const auto& seg : segs) {
    if (seg.empty()) return Error("the field has an empty part");
    SegmentKey sk = fieldKey(record, seg);
    keys.push_back(std::move(sk.key));
    lastType = sk.type;
    record = structType(sk.type);
  }
  // A null has no kind to check, as it can only remove a setting.
  if (lastType != nullptr && !value.isNone() && !fits(*lastType, value)) {
    return errorf("a {} value does not fit its type {}", jsonTypeName(a.Value), lastType->name);
  }
  // The amended file must still read back: the value, written under its
  // path, stays within the reader's limits.
  if (Error e = toml::checkNesting(value, keys.size())) return e;

  // Walk the existing tables of the path.
  toml::Table* cur = &doc;
  size_t i = 0;
  // Stops at the first missing table, leaving its position in i. A non-table in the way fails
  // here, before anything has been created.
  for (; i + 1 < keys.size(); ++i) {
    auto it = cur->find(toml::docKey(*cur, keys[i]));
    if (it == cur->end()) break;
    if (!it->second.isTable()) return errorf("{} is not a table", joinSegments(segs, i + 1));
    cur = &it->second.asTable();
  }
  if (i + 1 < keys.size()) {
    // Nothing can be removed below a missing table, so no empty tables are made for a null.
    if (value.isNone()) return {};
    for (; i + 1 < keys.size(); ++i) {
      auto [it, inserted] = cur->emplace(keys[i], toml::Table{});
      cur = &it->second.asTable();
    }
  }

  // Takes over the spelling already in the file, so the edit does not add a second key that
  // differs only in case.
  std::string last = toml::docKey(*cur, keys.back());
  auto it = cur->find(last);
  if (value.isNone()) {
    // Every spelling goes, or the decoder would still read one of them.
    if (a.Priority) std::erase_if(*cur, [&](const auto& kv) { return toml::equalFold(kv.first, keys.back()); });
    return {};
  }
  if (a.Priority) {
    cur->insert_or_assign(last, value);
    return {};
  }
  // Moves the old value out; nothing may return before the next line fills the slot again.
  toml::Value existing = it == cur->end() ? toml::Value() : std::move(it->second);
  cur->insert_or_assign(last, mergeTOML(std::move(existing), value));
  return {};
}

// Counts each amendment that did not fail, even one that changed nothing, such as an ordinary one
// on a setting already filled.
int amendDoc(toml::Table& doc, const std::vector<ConfigAmendment>& amendments) {
  int applied = 0;
  for (const auto& a : amendments) {
    if (Error e = amendOne(doc, a)) {
      logger::Error("skipping the config amendment of {}: {}", a.Field, e);
      continue;
    }
    ++applied;
  }
  return applied;
}

}  // namespace kryvane::imageconfig
