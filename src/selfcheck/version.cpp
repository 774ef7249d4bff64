/*
 * Extracts a version from a JSON response and judges a version against a required minimum.
 * ParseInfoVersion limits the nesting, parses the body and returns the version as text, taken from
 * a string or put together from an object's numbers. ParseVersion turns such text into numbers and
 * a suffix, and CheckMinVersion compares two of them and words the finding. Unusable input comes
 * back as an Error value, with the JSON library's parse exceptions caught on the way.
 */
#include "selfcheck/version.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace kryvane::selfcheck {

namespace {

using Json = nlohmann::json;

constexpr int kMaxInfoDepth = 64;

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The digit test refuses signs, since from_chars would accept a leading minus. A number too large
// for int fails through ec.
bool parseNumber(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped),
// so that a hostile body is refused before the reader builds it.
int nestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and let brackets inside
        // it count.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string_view kindText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

// An optional integer member of the version object.
Error readPart(const Json& obj, const char* name, std::optional<int>& out) {
  auto it = obj.find(name);
  // A missing or null member is no error; out just stays empty, and the caller decides whether it
  // was needed.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) {
    return Error(fmt::format("the member {} is a {}, not an integer", quote(name), kindText(*it)));
  }
  auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return Error(fmt::format("the member {} is out of range", quote(name)));
  }
  out = static_cast<int>(v);
  return {};
}

kryvane::Result<std::string> versionFromObject(const Json& v) {
  auto fail = [](const std::string& why) {
    return Error("the \"version\" field is neither a string nor an object: " + why);
  };
  if (!v.is_object()) {
    return fail("it is a " + std::string(kindText(v)));
  }
  std::string text;
  if (auto it = v.find("version"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return fail("the member \"version\" is a " + std::string(kindText(*it)) + ", not a string");
    text = it->get<std::string>();
  }
  std::optional<int> major, minor, patch;
  // The numbers are checked even when the text is present, so {"version": "3.1", "major": "x"}
  // fails.
  for (auto [name, part] : {std::pair{"major", &major}, std::pair{"minor", &minor}, std::pair{"patch", &patch}}) {
    if (Error e = readPart(v, name, *part)) return fail(e.text());
  }
  // The text wins over the numbers. An empty one falls through to them, and then all three are
  // needed: major 3 and minor 1 without a patch give an error.
  if (!text.empty()) return text;
  if (major && minor && patch) return fmt::format("{}.{}.{}", *major, *minor, *patch);
  return Error("the \"version\" object has no version");
}

}  // namespace

// Extra takes no part, so 3.1.0-rc1 and 3.1.0 compare as equal.
int Version::Compare(const Version& o) const {
  if (Major != o.Major) return Major < o.Major ? -1 : 1;
  if (Minor != o.Minor) return Minor < o.Minor ? -1 : 1;
  if (Patch != o.Patch) return Patch < o.Patch ? -1 : 1;
  return 0;
}

// Two or three numbers are accepted. " v3.1.4-rc1" is trimmed, loses its "v" and splits into 3, 1,
// 4 and the Extra "-rc1"; "3.1" gets the patch 0.
kryvane::Result<Version> ParseVersion(std::string_view s) {
  s = trimSpace(s);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  const std::string shown(s);
  Version v;
  size_t end = s.find_first_of("-+ ");
  std::string_view core = s.substr(0, end);
  if (end != std::string_view::npos) v.Extra = std::string(s.substr(end));
  int parts[3] = {0, 0, 0};
  int n = 0;
  for (;;) {
    size_t dot = core.find('.');
    // The count is tested before parts[n] is used, because a fourth number would be written
    // outside the array. An empty piece, as in "3.", fails in parseNumber.
    if (n == 3 || !parseNumber(core.substr(0, dot), parts[n])) {
      return Error(quote(shown) + " is not a version");
    }
    ++n;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (n < 2) return Error(quote(shown) + " is not a version");
  v.Major = parts[0];
  v.Minor = parts[1];
  v.Patch = parts[2];
  return v;
}

kryvane::Result<std::string> ParseInfoVersion(std::string_view body) {
  // Has to run before the parse, which would otherwise build the nested values first. Depth 64
  // passes and 65 is refused.
  if (nestingDepth(body) > kMaxInfoDepth) {
    return Error(fmt::format("the response is not JSON: nested deeper than {} levels", kMaxInfoDepth));
  }
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception& e) {
    return Error(std::string("the response is not JSON: ") + e.what());
  }
  if (!j.is_object()) {
    return Error("the response is not JSON: a " + std::string(kindText(j)) + " is not an object");
  }
  auto it = j.find("version");
  if (it == j.end()) return Error("the response has no \"version\" field");
  if (it->is_null()) return Error("the \"version\" field is null");
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    // Trimmed only for this test; the text is returned with its blanks, which ParseVersion removes
    // itself.
    if (trimSpace(s).empty()) return Error("the \"version\" field is empty");
    return s;
  }
  return versionFromObject(*it);
}

Result CheckMinVersion(const std::string& id, const std::string& peer, const std::string& got,
                       const std::string& minimum) {
  std::string title = peer + " version";
  auto g = ParseVersion(got);
  // An unreadable peer version is only a warning, as nothing is known to be too old. It is tested
  // before the minimum, so it decides the result when neither can be read.
  if (!g.ok()) return Warn(id, title, "cannot compare: {}", g.error().text());
  auto m = ParseVersion(minimum);
  if (!m.ok()) return Fail(id, title, "this build embeds an invalid minimum {}", quote(minimum));
  // An equal version passes. The messages show got as it was passed in, not the parsed numbers.
  if (g->Compare(*m) < 0) {
    return Fail(id, title, "{} is too old: this version needs {} or later", got, minimum)
        .WithFix("upgrade the {} to {} or later", peer, minimum);
  }
  return OK(id, title, "{} (needs {} or later)", got, minimum);
}

}  // namespace kryvane::selfcheck
