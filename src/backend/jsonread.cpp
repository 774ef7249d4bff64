#include "backend/jsonread.h"

#include <fmt/format.h>

#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace kryvane::backend {

namespace {

// Builds the document of a reply in time linear in its size (nlohmann's own
// builder looks up every key of an ordered object by a linear search), and
// stops at the first level of nesting beyond the limit, before anything
// that deep is built. A repeated key keeps its first place and takes the
// last value, as nlohmann's builder does.
class ReplyBuilder {
 public:
  ReplyBuilder(Json& root, size_t maxDepth) : root_(root), maxDepth_(maxDepth) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(Json::number_float_t v, const std::string& /*unused*/) { return put(Json(v)) != nullptr; }
  bool string(std::string& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool start_object(std::size_t /*unused*/) { return open(Json::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*unused*/) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*unused*/, const std::string& /*unused*/, const nlohmann::detail::exception& ex) {
    error_ = Error(clipText(ex.what()));
    return false;
  }

  [[nodiscard]] Error error() const { return error_; }

 private:
  using Members = Json::object_t::Container;  // an ordered object is a vector of members

  struct Open {
    Json* value;
    std::unordered_map<std::string, size_t> keys;  // member name to its place
  };

  Json* put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& o = open_.back();
    if (o.value->is_array()) {
      auto& a = o.value->get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    auto& members = static_cast<Members&>(o.value->get_ref<Json::object_t&>());
    auto [it, fresh] = o.keys.emplace(key_, members.size());
    if (!fresh) {
      auto& slot = (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
      slot = std::move(v);
      return &slot;
    }
    members.emplace_back(key_, std::move(v));
    return &members.back().second;
  }

  bool open(Json container) {
    if (open_.size() >= maxDepth_) {
      error_ = errorf("json: nesting deeper than {} levels", maxDepth_);
      return false;
    }
    // The parent does not grow while this container is open, so the
    // pointer stays good.
    Json* p = put(std::move(container));
    open_.push_back(Open{p, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  size_t maxDepth_;
  std::vector<Open> open_;
  std::string key_;
  Error error_;
};

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 1;
    if (decodeUTF8(s, i, len) < 0) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (static_cast<unsigned char>(s[i]) < 0x80 || decodeUTF8(s, i, len) >= 0) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

Result<Json> firstJSONValue(std::string_view body) {
  std::string repaired;
  if (!isValidUTF8(body)) {
    repaired = validUTF8(body);
    body = repaired;
  }
  Json j;
  ReplyBuilder builder(j, maxJSONDepth);
  // Not strict: the first value counts and the text after it is ignored.
  bool ok = Json::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::json, false);
  if (!ok) {
    Error e = builder.error();
    return e ? e : Error("json: invalid value");
  }
  return j;
}

const Json* findField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) {
    return nullptr;
  }
  // Every member names the field it matches, exactly or without regard to
  // case; when several do, the last one in the text wins.
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) {
      found = &it.value();
    }
  }
  return found;
}

namespace {

std::string_view kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

}  // namespace

Error typeError(const Json& value, std::string_view record, std::string_view key, std::string_view want) {
  return errorf("json: cannot unmarshal {} into field {}.{} of type {}", kindOf(value), record, key, want);
}

Error expectObject(const Json& value, std::string_view record) {
  if (value.is_null() || value.is_object()) {
    return {};
  }
  return errorf("json: cannot unmarshal {} into value of type {}", kindOf(value), record);
}

Error readString(const Json& obj, std::string_view key, std::string& out, std::string_view record) {
  const Json* v = findField(obj, key);
  if (v == nullptr || v->is_null()) {
    return {};
  }
  if (!v->is_string()) {
    return typeError(*v, record, key, "string");
  }
  out = v->get<std::string>();
  return {};
}

Error readBool(const Json& obj, std::string_view key, bool& out, std::string_view record) {
  const Json* v = findField(obj, key);
  if (v == nullptr || v->is_null()) {
    return {};
  }
  if (!v->is_boolean()) {
    return typeError(*v, record, key, "bool");
  }
  out = v->get<bool>();
  return {};
}

Error readInt(const Json& obj, std::string_view key, int64_t& out, std::string_view record) {
  const Json* v = findField(obj, key);
  if (v == nullptr || v->is_null()) {
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return typeError(*v, record, key, "int");
}

Error readStrings(const Json& obj, std::string_view key, std::vector<std::string>& out, std::string_view record) {
  const Json* v = findField(obj, key);
  if (v == nullptr || v->is_null()) {
    return {};
  }
  if (!v->is_array()) {
    return typeError(*v, record, key, "[]string");
  }
  std::vector<std::string> tmp;
  for (const auto& e : *v) {
    if (!e.is_string()) {
      return typeError(e, record, key, "string");
    }
    tmp.push_back(e.get<std::string>());
  }
  out = std::move(tmp);
  return {};
}

}  // namespace kryvane::backend
