#include "selfcheck/tomlfile.h"

#include <map>
#include <set>

#include "base/text.h"
#include "imageconfig/toml/document.h"
#include "platform/files.h"

namespace kryvane::selfcheck {

namespace {

constexpr int kMaxSchemaDepth = 20;

using imageconfig::TypeKind;

bool matchSegments(const Segments& pattern, const Segments& k, bool fold) {
  if (k.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "*" || pattern[i] == k[i] || (fold && toml::equalFold(pattern[i], k[i]))) continue;
    return false;
  }
  return true;
}

// Some pattern shorter than k matches k's first segments.
bool belowAny(const std::vector<Segments>& patterns, const Segments& k) {
  for (const auto& p : patterns) {
    if (p.size() < k.size() && matchSegments(p, k, true)) return true;
  }
  return false;
}

// The field a key sets, as a text that is equal for every spelling of that
// key: k's segments lower-cased except where the leaf has "*". Empty when
// the key sets no field of the schema.
std::string fieldIdentity(const Segments& k, const KnownKeys& known) {
  for (const auto& l : known.leaves) {
    if (l.size() != k.size() || l.back() == "*" || !matchSegments(l, k, true)) continue;
    std::string id;
    for (size_t i = 0; i < k.size(); ++i) {
      if (i > 0) id += '\0';
      id += l[i] == "*" ? k[i] : toLowerUnicode(k[i]);
    }
    return id;
  }
  return {};
}

int maxTypos(std::string_view s) { return std::max<int>(2, static_cast<int>(s.size() / 3)); }

std::vector<int32_t> codePoints(std::string_view s) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t cp = decodeUTF8(s, i, len);
    out.push_back(cp < 0 ? 0xFFFD : cp);
    i += len;
  }
  return out;
}

std::string joinDots(const Segments& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0) out += '.';
    out += s[i];
  }
  return out;
}

}  // namespace

TOMLFile DecodeTOMLFile(const std::string& path, const imageconfig::RecordInfo& info, void* out) {
  TOMLFile f;
  f.Path = path;
  auto st = platform::statFile(path);
  if (st.ok() && st->size > maxTOMLFileSize) {
    f.Err = Error(fmt::format("{} is larger than {} bytes", path, maxTOMLFileSize));
    return f;
  }
  auto data = platform::readFile(path);
  if (!data.ok()) {
    f.Err = data.error();
    return f;
  }
  f.Data = std::move(*data);
  f.Err = imageconfig::decodeTOMLInto(f.Data, info, out, &f.Meta);
  return f;
}

// A record's fields in declaration order: each field's TOML key (its tag
// up to ","; a tag "-" leaves the field out) is a leaf, and its type is
// walked below it.
void walkFields(const imageconfig::RecordInfo& rec, const Segments& prefix, KnownKeys& ks, int depth) {
  for (const auto& field : rec.fields) {
    std::string_view tag = field.tomlTag.substr(0, field.tomlTag.find(','));
    if (tag == "-") continue;
    Segments p = prefix;
    p.emplace_back(tag.empty() ? field.name : tag);
    ks.leaves.push_back(p);
    if (field.type != nullptr) walkSchema(&field.type(), p, ks, depth + 1);
  }
}

void walkSchema(const imageconfig::TypeInfo* t, const Segments& prefix, KnownKeys& ks, int depth) {
  if (t == nullptr || depth > kMaxSchemaDepth) return;
  while ((t->kind == TypeKind::Optional || t->kind == TypeKind::List) && t->elem != nullptr) {
    if (t->kind == TypeKind::List && !prefix.empty()) ks.arrays.push_back(prefix);
    t = &t->elem();
  }
  switch (t->kind) {
    case TypeKind::Any:
      ks.free.push_back(prefix);
      return;
    case TypeKind::Map: {
      Segments p = prefix;
      p.emplace_back("*");
      if (t->elem != nullptr) walkSchema(&t->elem(), p, ks, depth);
      return;
    }
    case TypeKind::Record:
      if (t->record != nullptr) walkFields(t->record(), prefix, ks, depth);
      return;
    default:
      return;
  }
}

KnownKeys knownKeys(const imageconfig::RecordInfo& schema) {
  KnownKeys ks;
  walkFields(schema, {}, ks, 0);
  return ks;
}

int editDistance(std::string_view a, std::string_view b) {
  auto x = codePoints(a);
  auto y = codePoints(b);
  std::vector<int> prev(y.size() + 1);
  std::vector<int> cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= y.size(); ++j) {
      int sub = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

std::string suggestKey(std::string_view unknown, const KnownKeys& known) {
  Segments k = splitKey(unknown);
  Segments parent(k.begin(), k.end() - 1);
  std::string s = toLowerUnicode(k.back());
  const Segments* best = nullptr;
  int bestDistance = 0;
  for (const auto& l : known.leaves) {
    if (l.size() != k.size() || l.back() == "*" || !matchSegments(Segments(l.begin(), l.end() - 1), parent, false)) {
      continue;
    }
    int d = editDistance(s, toLowerUnicode(l.back()));
    if (d <= maxTypos(s) && (best == nullptr || d < bestDistance)) {
      best = &l;
      bestDistance = d;
    }
  }
  if (best != nullptr) return best->back();
  for (const auto& l : known.leaves) {
    bool wild = std::find(l.begin(), l.end(), "*") != l.end();
    if (!wild && toml::equalFold(l.back(), s) && joinDots(l) != unknown) return joinDots(l);
  }
  return {};
}

std::vector<Result> duplicateKeys(const TOMLFile& f, const KnownKeys& known) {
  struct First {
    std::string text;
    Segments segments;
  };
  std::map<std::string, First> first;
  std::set<std::string> reported;
  std::vector<Result> out;
  for (const auto& key : f.Meta.keys) {
    const Segments& k = key.segments;
    if (belowAny(known.arrays, k)) continue;
    std::string id = fieldIdentity(k, known);
    if (id.empty()) continue;
    std::string text = toml::pathText(k);
    auto [it, inserted] = first.try_emplace(id, First{text, k});
    if (inserted || it->second.text == text || reported.count(id) > 0) continue;
    reported.insert(id);
    int64_t firstLine = findKeyLine(f.Data, it->second.segments, equalKeys);
    int64_t laterLine = findKeyLine(f.Data, k, equalKeys);
    out.push_back(Warn("config.duplicate-key", "Key " + it->second.text + " is set twice",
                       "as {} (line {}) and {} (line {}); the service keeps one of them, and which one is not defined",
                       quote(it->second.text), firstLine, quote(text), laterLine)
                      .At(f.Path, laterLine, text)
                      .WithFix("keep one spelling of {}", it->second.text));
  }
  return out;
}

std::vector<Result> CheckTOML(const TOMLFile& f, const imageconfig::RecordInfo& schema,
                              const std::vector<RemovedKey>& removed) {
  if (f.Err) return {tomlErrorResult(f)};
  std::vector<Result> out;
  out.push_back(OK("config.parse", "Config file parses", plural(static_cast<int64_t>(f.Meta.keys.size()), "key", "keys")));
  for (const auto& rk : removed) {
    if (!f.Defined(rk.Key)) continue;
    out.push_back(Warn("config.removed-key", "Key " + rk.Key + " is no longer used", rk.Message)
                      .At(f.Path, f.Line(rk.Key), rk.Key)
                      .WithFix("remove {} from {}", rk.Key, f.Path));
  }
  KnownKeys known = knownKeys(schema);
  std::set<std::string> undecoded;
  for (const auto& k : f.Meta.undecoded) undecoded.insert(toml::pathText(k));
  std::set<std::string> reported;
  for (const auto& k : f.Meta.undecoded) {
    std::string text = toml::pathText(k);
    // A [[table]] that repeats is one key, reported once.
    if (!reported.insert(text).second) continue;
    bool isRemoved = std::any_of(removed.begin(), removed.end(), [&](const RemovedKey& rk) {
      return equalFoldKeys(splitKey(rk.Key), k);
    });
    bool underUnknown = false;
    for (size_t n = 1; n < k.size() && !underUnknown; ++n) {
      underUnknown = undecoded.count(toml::pathText(Segments(k.begin(), k.begin() + static_cast<long>(n)))) > 0;
    }
    if (isRemoved || underUnknown || belowAny(known.free, k)) continue;
    std::string message = "ignored by this version";
    if (std::string s = suggestKey(text, known); !s.empty()) message += ". Did you mean " + quote(s) + "?";
    out.push_back(Warn("config.unknown-key", "Unknown key " + text, message).At(f.Path, f.Line(text), text));
  }
  auto dups = duplicateKeys(f, known);
  out.insert(out.end(), dups.begin(), dups.end());
  return out;
}

}  // namespace kryvane::selfcheck
