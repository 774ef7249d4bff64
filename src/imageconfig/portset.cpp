/*
 * Keeps a set of port numbers as bits in 64-bit words and fills it from TOML values, parsed JSON
 * or JSON text. Port p is bit p % 64 of word p / 64, and words missing at the end count as zero.
 * The decoders turn their input into neutral PortItem values, which addItem checks and adds one at
 * a time; addList does this for lists and stops at the first failure. Decoding adds to the members
 * already present and doesn't clear them first. Clear, Intersect and Difference finish with
 * trim(), so storage shrinks again once high words hold no members.
 */
#include "imageconfig/portset.h"

#include "base/result.h"
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace kryvane::imageconfig {

namespace {

constexpr int kMaxPort = 65535;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses a signed decimal integer of the given width, giving the parser's
// error text the way a strconv-style parser words it.
template <typename Int>
Result<Int> parseInt(std::string_view s) {
  Int v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return errorf("strconv.ParseInt: parsing {}: value out of range", quote(s));
  }
  // from_chars stops at the first character it can't use and still reports success, so the end
  // pointer must be checked too: "80.0" parses as 80, stops at the dot and is refused here.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) {
    return errorf("strconv.ParseInt: parsing {}: invalid syntax", quote(s));
  }
  return v;
}

}  // namespace

Error PortSet::CheckedSet64(int64_t x) {
  // The range is tested on the full 64-bit value, before narrowing to int. 4294967376 is 2^32 + 80
  // and could otherwise turn into port 80.
  if (x < 1 || x > kMaxPort) {
    return Error("port must be within range [1, 65535]").wrap(fmt::format("invalid port ({})", x));
  }
  Set(static_cast<int>(x));
  return {};
}

Error PortSet::CheckedSet(int x) { return CheckedSet64(x); }

void PortSet::Set(int port) {
  if (port < 1 || port > kMaxPort) return;
  auto w = static_cast<size_t>(port) / 64;
  // Storage grows only as far as the port needs: 443 lives in word 6 (443 / 64), bit 59, so at
  // least 7 words must exist.
  if (words_.size() <= w) words_.resize(w + 1, 0);
  words_[w] |= uint64_t{1} << (static_cast<unsigned>(port) % 64);
}

void PortSet::SetRangeInclusive(int minPort, int maxPort) {
  minPort = std::clamp(minPort, 1, kMaxPort);
  maxPort = std::clamp(maxPort, 1, kMaxPort);
  for (int p = minPort; p <= maxPort; ++p) Set(p);
}

void PortSet::SetRangeHalfOpen(int minPort, int maxPortExcl) {
  minPort = std::clamp(minPort, 1, kMaxPort);
  // The exclusive bound may reach 65536, one past the last port; with a limit of 65535 this method
  // could never add that port.
  maxPortExcl = std::clamp(maxPortExcl, 1, kMaxPort + 1);
  for (int p = minPort; p < maxPortExcl; ++p) Set(p);
}

void PortSet::SetAll() { SetRangeInclusive(1, kMaxPort); }

void PortSet::Clear(int port) {
  if (port < 0) return;
  auto w = static_cast<size_t>(port) / 64;
  if (w >= words_.size()) return;
  words_[w] &= ~(uint64_t{1} << (static_cast<unsigned>(port) % 64));
  trim();
}

void PortSet::ClearRangeInclusive(int minPort, int maxPort) {
  if (minPort < 0) minPort = 0;
  // Nothing above Len() - 1 is set, so a large maxPort costs no extra steps, and for an empty set
  // top is -1 and the loop doesn't run. Clear() may shrink words_ on the way, which is harmless
  // because it ignores ports past the storage.
  int top = std::min(maxPort, Len() - 1);
  for (int p = minPort; p <= top; ++p) Clear(p);
}

void PortSet::ClearRangeHalfOpen(int minPort, int maxPortExcl) {
  // maxPortExcl - 1 would overflow for the smallest int. Bounds this low cover no port, so
  // returning early loses nothing.
  if (maxPortExcl <= std::numeric_limits<int>::min() + 1) return;
  ClearRangeInclusive(minPort, maxPortExcl - 1);
}

void PortSet::ClearAll() { words_.clear(); }

bool PortSet::Get(int port) const {
  if (port < 0) return false;
  auto w = static_cast<size_t>(port) / 64;
  return w < words_.size() && (words_[w] >> (static_cast<unsigned>(port) % 64) & 1) != 0;
}

void PortSet::Intersect(const PortSet& other) {
  // Words that other lacks count as zero, so cutting them off equals ANDing with zero. It also
  // keeps i inside other.words_ in the loop below.
  if (words_.size() > other.words_.size()) words_.resize(other.words_.size());
  for (size_t i = 0; i < words_.size(); ++i) words_[i] &= other.words_[i];
  trim();
}

void PortSet::Union(const PortSet& other) {
  if (words_.size() < other.words_.size()) words_.resize(other.words_.size(), 0);
  for (size_t i = 0; i < other.words_.size(); ++i) words_[i] |= other.words_[i];
}

void PortSet::Difference(const PortSet& other) {
  for (size_t i = 0; i < words_.size() && i < other.words_.size(); ++i) words_[i] &= ~other.words_[i];
  trim();
}

int PortSet::Cardinality() const {
  int n = 0;
  for (uint64_t w : words_) n += std::popcount(w);
  return n;
}

int PortSet::Len() const {
  for (size_t i = words_.size(); i > 0; --i) {
    // countl_zero counts the unused bits above the highest member. For port 80 the top word is 1
    // and the bit is 16, with 47 zeros above it: 64 + 64 - 47 = 81.
    if (words_[i - 1] != 0) return static_cast<int>((i - 1) * 64) + 64 - std::countl_zero(words_[i - 1]);
  }
  return 0;
}

int PortSet::Next(int port) const {
  int start = port < 0 ? 0 : port + 1;
  int len = Len();
  for (int p = start; p < len; ++p) {
    if (Get(p)) return p;
  }
  return -1;
}

std::vector<uint16_t> PortSet::AsSliceU16() const {
  std::vector<uint16_t> out;
  for (int p = Next(-1); p >= 0; p = Next(p)) out.push_back(static_cast<uint16_t>(p));
  return out;
}

std::string PortSet::String() const {
  int len = Len();
  std::string out(static_cast<size_t>(len), '0');
  for (int p = 0; p < len; ++p) {
    if (Get(p)) out[static_cast<size_t>(p)] = '1';
  }
  return out;
}

std::string PortSet::MarshalTOML() const {
  std::string out = "[";
  bool first = true;
  for (uint16_t p : AsSliceU16()) {
    if (!first) out += ',';
    first = false;
    out += std::to_string(p);
  }
  out += ']';
  return out;
}

bool operator==(const PortSet& a, const PortSet& b) {
  // The two sets may store different numbers of words, so missing ones are read as zero and
  // equality depends on the members alone.
  size_t n = std::max(a.words_.size(), b.words_.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.words_.size() ? a.words_[i] : 0;
    uint64_t y = i < b.words_.size() ? b.words_[i] : 0;
    if (x != y) return false;
  }
  return true;
}

void PortSet::trim() {
  while (!words_.empty() && words_.back() == 0) words_.pop_back();
}

namespace {

// One element of a port value in neutral form.
struct PortItem {
  // kind says which of the other fields counts; Null uses none of them. NumberTextReader and
  // decodeTOML fill this struct by position, so a change in field order must be carried over to
  // them.
  enum class Kind { Null, Integer, Float, NumberText, String, Other } kind = Kind::Null;
  int64_t i = 0;
  double f = 0;
  std::string text;      // NumberText or String
  std::string typeName;  // Other
};

Error addString(PortSet& set, const std::string& s) {
  if (allDigits(s)) {
    auto n = parseInt<int32_t>(s);
    if (!n.ok()) return n.error().wrap(fmt::format("invalid port ({})", s));
    return set.CheckedSet64(*n);
  }
  auto dash = s.find('-');
  // Only the first dash splits the text, and both halves must be non-empty plain digits.
  // "10-20-30" leaves "20-30" on the right, so it falls through to the general error.
  if (dash != std::string::npos && allDigits(s.substr(0, dash)) && allDigits(s.substr(dash + 1))) {
    auto lo = parseInt<int32_t>(s.substr(0, dash));
    if (!lo.ok()) return lo.error().wrap(fmt::format("invalid number in port range ({})", s.substr(0, dash)));
    auto hi = parseInt<int32_t>(s.substr(dash + 1));
    if (!hi.ok()) return hi.error().wrap(fmt::format("invalid number in port range ({})", s.substr(dash + 1)));
    // Once hi >= lo and lo >= 1 hold, hi needs only its upper limit tested. These checks come
    // before SetRangeInclusive because that method clamps: "0-5" must fail here, not quietly
    // become 1-5.
    if (*hi < *lo) return errorf("in port range ({}) min port greater than max port", s);
    if (*lo < 1 || *lo > kMaxPort) return errorf("min port in port range ({}) out of range", s);
    if (*hi > kMaxPort) return errorf("max port in port range ({}) out of range", s);
    set.SetRangeInclusive(*lo, *hi);
    return {};
  }
  return errorf("invalid port ({})", s);
}

Error addItem(PortSet& set, const PortItem& it) {
  switch (it.kind) {
    case PortItem::Kind::Null: return {};
    case PortItem::Kind::Integer: return set.CheckedSet64(it.i);
    case PortItem::Kind::Float:
      // NaN is unequal to everything, so without this test it would be reported as fractional;
      // infinity equals its own trunc() and would pass the next test.
      if (std::isnan(it.f) || std::isinf(it.f)) return errorf("invalid number: {:f}", it.f);
      if (it.f != std::trunc(it.f)) return errorf("cannot specify fractional number as port: {:f}", it.f);
      // Converting a double outside the int64_t range is undefined behaviour, so huge values are
      // refused before the cast. The largest int64_t is about 9.22e18, just above this limit.
      if (std::fabs(it.f) >= 9.2e18) return errorf("invalid port ({:.0f})", it.f);
      return set.CheckedSet64(static_cast<int64_t>(it.f));
    case PortItem::Kind::NumberText: {
      auto n = parseInt<int64_t>(it.text);
      if (!n.ok()) return n.error().wrap(fmt::format("invalid port ({})", it.text));
      return set.CheckedSet64(*n);
    }
    case PortItem::Kind::String: return addString(set, it.text);
    case PortItem::Kind::Other: return errorf("expected integer, string, or array, got {}", it.typeName);
  }
  return {};
}

// Plain text of an element for "bad port value at index %d (%s)".
std::string itemText(const PortItem& it) {
  switch (it.kind) {
    case PortItem::Kind::Null: return "<nil>";
    case PortItem::Kind::Integer: return std::to_string(it.i);
    case PortItem::Kind::Float: return fmt::format("{}", it.f);
    case PortItem::Kind::NumberText:
    case PortItem::Kind::String: return it.text;
    case PortItem::Kind::Other: return it.typeName;
  }
  return {};
}

Error addList(PortSet& set, const std::vector<PortItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (Error e = addItem(set, items[i])) {
      return e.wrap(fmt::format("bad port value at index {} ({})", i, itemText(items[i])));
    }
  }
  return {};
}

PortItem tomlItem(const toml::Value& v) {
  PortItem it;
  switch (v.kind()) {
    case toml::Kind::None: break;
    case toml::Kind::Integer:
      it.kind = PortItem::Kind::Integer;
      it.i = v.asInteger();
      break;
    case toml::Kind::Float:
      it.kind = PortItem::Kind::Float;
      it.f = v.asFloat();
      break;
    case toml::Kind::String:
      it.kind = PortItem::Kind::String;
      it.text = v.asString();
      break;
    case toml::Kind::Boolean:
      it.kind = PortItem::Kind::Other;
      it.typeName = "bool";
      break;
    case toml::Kind::DateTime:
      it.kind = PortItem::Kind::Other;
      it.typeName = "datetime";
      break;
    case toml::Kind::List:
    case toml::Kind::TableArray:
      it.kind = PortItem::Kind::Other;
      it.typeName = "array";
      break;
    case toml::Kind::Map:
      it.kind = PortItem::Kind::Other;
      it.typeName = "table";
      break;
  }
  return it;
}

PortItem jsonItem(const nlohmann::ordered_json& v, const std::string* numberText) {
  PortItem it;
  switch (v.type()) {
    case nlohmann::json::value_t::null: break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      it.kind = PortItem::Kind::NumberText;
      if (numberText != nullptr) {
        it.text = *numberText;
      } else if (v.is_number_float()) {
        it.text = fmt::format("{}", v.get<double>());
        // A whole float may be formatted without a point. Adding ".0" makes parseInt refuse 80.0
        // for its syntax rather than let it pass as port 80. The "n" in the search set leaves
        // "nan" and "inf" as they are.
        if (it.text.find_first_of(".eEn") == std::string::npos) it.text += ".0";
      } else {
        it.text = v.dump();
      }
      break;
    case nlohmann::json::value_t::string:
      it.kind = PortItem::Kind::String;
      it.text = v.get<std::string>();
      break;
    case nlohmann::json::value_t::boolean:
      it.kind = PortItem::Kind::Other;
      it.typeName = "bool";
      break;
    case nlohmann::json::value_t::array:
      it.kind = PortItem::Kind::Other;
      it.typeName = "array";
      break;
    case nlohmann::json::value_t::object:
      it.kind = PortItem::Kind::Other;
      it.typeName = "object";
      break;
    default:
      it.kind = PortItem::Kind::Other;
      it.typeName = "binary";
      break;
  }
  return it;
}

}  // namespace

Error PortSet::decodeTOML(const toml::Value& v) {
  if (v.isArray()) {
    std::vector<PortItem> items;
    for (const auto& e : v.asArray()) items.push_back(tomlItem(e));
    return addList(*this, items);
  }
  if (v.isTableArray()) {
    // A table is never a port, so one placeholder per table is enough to make addList fail at
    // index 0. An empty table array adds nothing and succeeds.
    std::vector<PortItem> items(v.asTableArray().tables.size(), PortItem{PortItem::Kind::Other, 0, 0, {}, "table"});
    return addList(*this, items);
  }
  return addItem(*this, tomlItem(v));
}

Error PortSet::decodeJSONValue(const nlohmann::ordered_json& v) {
  if (v.is_array()) {
    std::vector<PortItem> items;
    for (const auto& e : v) items.push_back(jsonItem(e, nullptr));
    return addList(*this, items);
  }
  return addItem(*this, jsonItem(v, nullptr));
}

namespace {

// Reads a JSON text keeping each number's own digits: a top-level value
// or a flat list of values.
class NumberTextReader : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  std::vector<PortItem> items;
  bool isList = false;
  int depth = 0;

  void add(PortItem it) {
    // Depth 0 is the top-level value and depth 1 holds what is directly inside it. Deeper values
    // are dropped because their container is already recorded: [[1, 2], 3] yields an "array" item
    // and 3.
    if (depth <= 1) items.push_back(std::move(it));
  }
  bool null() override {
    add({});
    return true;
  }
  bool boolean(bool) override {
    add({PortItem::Kind::Other, 0, 0, {}, "bool"});
    return true;
  }
  bool number_integer(number_integer_t v) override {
    add({PortItem::Kind::NumberText, 0, 0, std::to_string(v), {}});
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    add({PortItem::Kind::NumberText, 0, 0, std::to_string(v), {}});
    return true;
  }
  bool number_float(number_float_t, const string_t& s) override {
    add({PortItem::Kind::NumberText, 0, 0, s, {}});
    return true;
  }
  bool string(string_t& s) override {
    add({PortItem::Kind::String, 0, 0, s, {}});
    return true;
  }
  bool binary(binary_t&) override {
    add({PortItem::Kind::Other, 0, 0, {}, "binary"});
    return true;
  }
  bool start_object(std::size_t) override {
    add({PortItem::Kind::Other, 0, 0, {}, "object"});
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool key(string_t&) override { return true; }
  bool start_array(std::size_t) override {
    if (depth == 0) {
      isList = true;
    } else {
      add({PortItem::Kind::Other, 0, 0, {}, "array"});
    }
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }
  std::string error;
};

}  // namespace

Error PortSet::decodeJSON(std::string_view text) {
  NumberTextReader r;
  // The whole text is read before the set changes, so malformed JSON adds no ports. The two flags
  // make trailing input after the value an error and comments too.
  bool ok = nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &r, nlohmann::json::input_format_t::json, true,
                                              false);
  if (!ok) return Error(r.error.empty() ? std::string("invalid JSON") : r.error);
  if (r.isList) return addList(*this, r.items);
  // A single value is judged by its first item. {"a": 80} records the object and then 80, and the
  // object makes addItem fail.
  return r.items.empty() ? Error() : addItem(*this, r.items.front());
}

}  // namespace kryvane::imageconfig
