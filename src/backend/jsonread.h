// Reading JSON answers the way the backend's clients do: only the first JSON
// value of a body counts, object keys match a field without regard to letter
// case (the last of several wins), unknown keys are ignored, a missing key or a null
// leaves the field as it was, and a value of the wrong kind is an error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace kryvane::backend {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted in a reply. Real
// replies nest a handful of levels; the bound keeps every walk over a
// reply (copies, decoders, the writer) well inside a 1 MiB thread stack.
inline constexpr size_t maxJSONDepth = 128;
// The longest reply body read from the backend.
inline constexpr int64_t maxReplyBytes = int64_t{4} << 20;

// The first JSON value of `body`; text after it is ignored. An empty body,
// malformed JSON or nesting deeper than maxJSONDepth gives an error (texts
// from the body in it are cut to a few KiB). Bytes that are not UTF-8 are
// read as U+FFFD, as if the peer had sent that character.
Result<Json> firstJSONValue(std::string_view body);

// `s` with each byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD.
std::string validUTF8(std::string_view s);

// The member of `obj` named `key` without regard to case, the last such
// member when there are several; nullptr when absent (or when `obj` is not
// an object).
const Json* findField(const Json& obj, std::string_view key);

// Field readers: nil and `out` unchanged when the key is missing or null;
// an error when the value has another kind. `record` names the record in
// error texts.
Error readString(const Json& obj, std::string_view key, std::string& out, std::string_view record);
Error readBool(const Json& obj, std::string_view key, bool& out, std::string_view record);
Error readInt(const Json& obj, std::string_view key, int64_t& out, std::string_view record);
Error readStrings(const Json& obj, std::string_view key, std::vector<std::string>& out, std::string_view record);

// The error for a value of the wrong kind.
Error typeError(const Json& value, std::string_view record, std::string_view key, std::string_view want);

// Requires an object (null passes as "nothing to read").
Error expectObject(const Json& value, std::string_view record);

}  // namespace kryvane::backend
