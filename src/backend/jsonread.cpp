#include "backend/jsonread.h"

#include <fmt/format.h>

#include <sstream>

#include "base/text.h"

namespace kryvane::backend {

Result<Json> firstJSONValue(std::string_view body) {
  // operator>> reads one value and leaves the rest of the stream alone.
  std::istringstream in{std::string(body)};
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    return Error(e.what());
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
