/*
 * Reads a TOML file, decodes it into one or two records and turns its errors and doubtful keys
 * into findings. The decode functions fill a TOMLFile, and its Err steers CheckTOML: a set error
 * gives a single finding, otherwise the decoder's key lists are compared with patterns that
 * knownKeys draws from the schema. The same patterns serve the search for unknown keys, the
 * spelling suggestions and the search for duplicates. Line numbers come from the index behind
 * lines(), which both files of a double decode share. The two key searches look at the context at
 * intervals and leave a skip finding when it has ended.
 */
#include "selfcheck/tomlfile.h"

#include <map>
#include <set>

#include "base/text.h"
#include "imageconfig/toml/document.h"
#include "platform/files.h"

namespace kryvane::selfcheck {

namespace {

// Ends the walk of record types that contain themselves. Only the step from a field to its type
// raises the depth; lists, optionals and maps do not.
constexpr int kMaxSchemaDepth = 20;

using imageconfig::TypeKind;

// Matches a prefix: k may be longer than the pattern, so `a.*` matches `a.x` and also `a.x.y`.
// Callers that need the whole key compare the sizes themselves.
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
      // The NUL keeps the segments apart where a dot would not: the single segment `a.b` and the
      // two segments `a`, `b` get different identities.
      if (i > 0) id += '\0';
      // Names under "*" are map keys, where case matters, so they stay as written. With the leaf
      // `hosts.*.port`, `hosts.Web.PORT` and `hosts.Web.port` are the same field, but
      // `hosts.web.port` is another.
      id += l[i] == "*" ? k[i] : toLowerUnicode(k[i]);
    }
    return id;
  }
  return {};
}

// How many keys are looked at between two looks at the context.
constexpr size_t kCheckEvery = 1024;

// The finding that says the time limit ended the key diagnostics early.
Result cutShort(const TOMLFile& f, std::string_view what, size_t done, size_t total) {
  return Skip("config.parse", "Config file diagnostics",
              "the time limit ended the search for {} keys after {} of {} keys; the rest were not looked at", what,
              done, total)
      .At(f.Path, 0, "");
}

// Allows 2 edits for names of up to 8 bytes and one third of the length from there on: 9 bytes
// give 3, 12 give 4.
int maxTypos(std::string_view s) { return std::max<int>(2, static_cast<int>(s.size() / 3)); }

std::vector<int32_t> codePoints(std::string_view s) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t cp = decodeUTF8(s, i, len);
    // A sequence that does not decode counts as one U+FFFD, so broken text can still be compared.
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

namespace {

// Reads the file at `path` into f.Data; false (with f.Err) when it cannot.
bool readTOMLFile(const std::string& path, TOMLFile& f) {
  f.Path = path;
  auto st = platform::statFile(path);
  // The size is tested before reading, so an oversized file is never loaded. A failed stat is not
  // reported here; the read that follows supplies the error.
  if (st.ok() && st->size > maxTOMLFileSize) {
    f.Err = Error(fmt::format("{} is larger than {} bytes", path, maxTOMLFileSize));
    return false;
  }
  auto data = platform::readFile(path);
  if (!data.ok()) {
    f.Err = data.error();
    return false;
  }
  f.Data = std::move(*data);
  return true;
}

}  // namespace

TOMLFile DecodeTOMLFile(const std::string& path, const imageconfig::RecordInfo& info, void* out) {
  TOMLFile f;
  if (!readTOMLFile(path, f)) return f;
  f.Err = imageconfig::decodeTOMLInto(f.Data, info, out, &f.Meta);
  return f;
}

DecodedTwice DecodeTOMLFileTwice(const std::string& path, const imageconfig::RecordInfo& first, void* firstOut,
                                 const imageconfig::RecordInfo& second, void* secondOut) {
  DecodedTwice d;
  // second stays empty when reading, parsing or the first decode fails, and the reason is then in
  // first.Err. A failure of the second decode is in second->Err instead.
  if (!readTOMLFile(path, d.first)) return d;
  auto doc = toml::parse(d.first.Data);
  if (!doc.ok()) {
    d.first.Err = doc.error();
    return d;
  }
  d.first.Err = imageconfig::decodeDocumentInto(*doc, d.first.Data, first, firstOut, nullptr);
  if (d.first.Err) return d;
  TOMLFile f;
  f.Path = d.first.Path;
  f.Data = d.first.Data;
  // The tree is moved from here, so this decode must come last. It is also the only one that
  // collects Meta.
  f.Err = imageconfig::decodeDocumentInto(std::move(*doc), f.Data, second, secondOut, &f.Meta);
  // Both hold the same text: one index of its lines serves both.
  f.lines_ = d.first.lines_ = std::make_shared<const KeyLines>(f.Data);
  d.second = std::move(f);
  return d;
}

// A record's fields in declaration order: each field's TOML key (its tag
// up to ","; a tag "-" leaves the field out) is a leaf, and its type is
// walked below it.
void walkFields(const imageconfig::RecordInfo& rec, const Segments& prefix, KnownKeys& ks, int depth) {
  for (const auto& field : rec.fields) {
    std::string_view tag = field.tomlTag.substr(0, field.tomlTag.find(','));
    if (tag == "-") continue;
    Segments p = prefix;
    // A tag with nothing before its comma, or no tag at all, falls back to the field's own name.
    p.emplace_back(tag.empty() ? field.name : tag);
    ks.leaves.push_back(p);
    if (field.type != nullptr) walkSchema(&field.type(), p, ks, depth + 1);
  }
}

void walkSchema(const imageconfig::TypeInfo* t, const Segments& prefix, KnownKeys& ks, int depth) {
  if (t == nullptr || depth > kMaxSchemaDepth) return;
  // Optionals and lists add no segment, because the keys inside a [[table]] have the same path for
  // each element. The path is noted in arrays so that duplicateKeys does not take such repeats for
  // duplicates.
  while ((t->kind == TypeKind::Optional || t->kind == TypeKind::List) && t->elem != nullptr) {
    if (t->kind == TypeKind::List && !prefix.empty()) ks.arrays.push_back(prefix);
    t = &t->elem();
  }
  switch (t->kind) {
    // Nothing below such a value can be checked against the schema, so CheckTOML reports no
    // unknown keys there.
    case TypeKind::Any: ks.free.push_back(prefix); return;
    case TypeKind::Map: {
      Segments p = prefix;
      p.emplace_back("*");
      if (t->elem != nullptr) walkSchema(&t->elem(), p, ks, depth);
      return;
    }
    case TypeKind::Record:
      if (t->record != nullptr) walkFields(t->record(), prefix, ks, depth);
      return;
    default: return;
  }
}

namespace {

// The Levenshtein distance of two code point sequences, or `limit` + 1 as
// soon as it is sure to be above `limit`.
int boundedDistance(const std::vector<int32_t>& x, const std::vector<int32_t>& y, int limit) {
  // The distance is at least the difference in length, so such pairs are rejected without filling
  // a table.
  const auto diff = static_cast<int>(x.size() > y.size() ? x.size() - y.size() : y.size() - x.size());
  if (diff > limit) return limit + 1;
  // Only two rows of the distance table are kept: prev for the first i - 1 characters of x and cur
  // for the first i. Swapped letters cost two substitutions, so `prot` and `port` are 2 apart.
  std::vector<int> prev(y.size() + 1);
  std::vector<int> cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = static_cast<int>(i);
    int rowMin = cur[0];
    for (size_t j = 1; j <= y.size(); ++j) {
      int sub = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      rowMin = std::min(rowMin, cur[j]);
    }
    if (rowMin > limit) return limit + 1;  // every later row is at least this
    std::swap(prev, cur);
  }
  // After the last swap prev holds the final row; for an empty x it is still the starting row,
  // which gives y's length.
  return prev[y.size()];
}

// suggestKey lower-cases the unknown key with the same function, so the distance ignores case on
// both sides.
KnownKeys::LeafName leafName(const Segments& l) {
  return {codePoints(toLowerUnicode(l.back())), toml::foldCase(l.back()), joinDots(l),
          std::find(l.begin(), l.end(), "*") != l.end()};
}

// l's segments before its last match `parent` exactly (or through "*").
bool parentMatches(const Segments& l, const Segments& parent) {
  if (l.size() != parent.size() + 1) return false;
  for (size_t i = 0; i < parent.size(); ++i) {
    if (l[i] != "*" && l[i] != parent[i]) return false;
  }
  return true;
}

}  // namespace

KnownKeys knownKeys(const imageconfig::RecordInfo& schema) {
  KnownKeys ks;
  walkFields(schema, {}, ks, 0);
  // names runs parallel to leaves, and suggestKey uses one index for both; adding leaves later
  // without names makes it compute its own list.
  for (const auto& l : ks.leaves) ks.names.push_back(leafName(l));
  return ks;
}

int editDistance(std::string_view a, std::string_view b) {
  auto x = codePoints(a);
  auto y = codePoints(b);
  // No distance exceeds the longer length, so this limit never cuts the count short and the result
  // is exact.
  return boundedDistance(x, y, static_cast<int>(std::max(x.size(), y.size())));
}

// Looks first for a near spelling under the same parent and returns just that last segment:
// `server.prot` gives `port`. Failing that, it looks for the same name elsewhere and returns the
// whole path: a top-level `port` gives `server.port`. The key must have at least one segment.
std::string suggestKey(std::string_view unknown, const KnownKeys& known) {
  std::vector<KnownKeys::LeafName> own;
  const std::vector<KnownKeys::LeafName>* names = &known.names;
  if (known.names.size() != known.leaves.size()) {
    for (const auto& l : known.leaves) own.push_back(leafName(l));
    names = &own;
  }
  Segments k = splitKey(unknown);
  Segments parent(k.begin(), k.end() - 1);
  std::string s = toLowerUnicode(k.back());
  const std::vector<int32_t> runes = codePoints(s);
  const int limit = maxTypos(s);
  const Segments* best = nullptr;
  int bestDistance = 0;
  for (size_t i = 0; i < known.leaves.size(); ++i) {
    const auto& l = known.leaves[i];
    if (l.back() == "*" || !parentMatches(l, parent)) continue;
    int d = boundedDistance(runes, (*names)[i].lowerRunes, limit);
    // The strict comparison keeps the first leaf in schema order when two are equally close.
    if (d <= limit && (best == nullptr || d < bestDistance)) {
      best = &l;
      bestDistance = d;
    }
  }
  if (best != nullptr) return best->back();
  const std::string folded = toml::foldCase(s);
  for (const auto& n : *names) {
    // Paths with "*" are left out, since they are patterns and not keys a user could write.
    if (!n.wild && n.folded == folded && n.dotted != unknown) return n.dotted;
  }
  return {};
}

std::vector<Result> duplicateKeys(const TOMLFile& f, const KnownKeys& known) {
  return duplicateKeys(Context::background(), f, known);
}

std::vector<Result> duplicateKeys(const Context& ctx, const TOMLFile& f, const KnownKeys& known) {
  struct First {
    std::string text;
    Segments segments;
  };
  std::map<std::string, First> first;
  std::set<std::string> reported;
  std::vector<Result> out;
  size_t n = 0;
  for (const auto& key : f.Meta.keys) {
    if (++n % kCheckEvery == 0 && ctx.done()) {
      out.push_back(cutShort(f, "duplicate", n - 1, f.Meta.keys.size()));
      break;
    }
    const Segments& k = key.segments;
    if (belowAny(known.arrays, k)) continue;
    std::string id = fieldIdentity(k, known);
    if (id.empty()) continue;
    std::string text = toml::pathText(k);
    auto [it, inserted] = first.try_emplace(id, First{text, k});
    if (inserted || it->second.text == text || reported.count(id) > 0) continue;
    reported.insert(id);
    // Needs the exact lookup: the spellings may differ only in case, and a lookup that ignores
    // case could give the other one's line.
    int64_t firstLine = f.lines().exact(it->second.segments);
    int64_t laterLine = f.lines().exact(k);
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
  return CheckTOML(Context::background(), f, schema, removed);
}

std::vector<Result> CheckTOML(const Context& ctx, const TOMLFile& f, const imageconfig::RecordInfo& schema,
                              const std::vector<RemovedKey>& removed, const UnknownKeyOptions& unknown) {
  if (f.Err) return {tomlErrorResult(f)};
  std::vector<Result> out;
  out.push_back(
      OK("config.parse", "Config file parses", plural(static_cast<int64_t>(f.Meta.keys.size()), "key", "keys")));
  std::vector<Segments> removedKeys;
  for (const auto& rk : removed) {
    // Collected even when the file does not define the key in the sense of Defined, because the
    // loop below uses the full list to keep removed keys from being reported as unknown too.
    removedKeys.push_back(splitKey(rk.Key));
    if (!f.Defined(rk.Key)) continue;
    out.push_back(Warn("config.removed-key", "Key " + rk.Key + " is no longer used", rk.Message)
                      .At(f.Path, f.Line(rk.Key), rk.Key)
                      .WithFix("remove {} from {}", rk.Key, f.Path));
  }
  KnownKeys known = knownKeys(schema);
  // Filled before the loop, so that the search for an unknown parent does not depend on the order
  // of the keys.
  std::set<std::string> undecoded;
  for (const auto& k : f.Meta.undecoded) undecoded.insert(toml::pathText(k));
  std::set<std::string> reported;
  size_t n = 0;
  size_t listed = 0;
  size_t unlisted = 0;
  std::string firstUnlisted;
  for (const auto& k : f.Meta.undecoded) {
    if (++n % kCheckEvery == 0 && ctx.done()) {
      out.push_back(cutShort(f, "unknown", n - 1, f.Meta.undecoded.size()));
      // Returns at once, so the search for duplicates is skipped as well.
      return out;
    }
    std::string text = toml::pathText(k);
    // A [[table]] that repeats is one key, reported once.
    if (!reported.insert(text).second) continue;
    bool isRemoved =
        std::any_of(removedKeys.begin(), removedKeys.end(), [&](const Segments& rk) { return equalFoldKeys(rk, k); });
    bool underUnknown = false;
    // Tries each shorter prefix, for `a.b.c` first `a` and then `a.b`. An unknown table is thus
    // reported once, without a finding for each key in it.
    for (size_t i = 1; i < k.size() && !underUnknown; ++i) {
      underUnknown = undecoded.count(toml::pathText(Segments(k.begin(), k.begin() + static_cast<long>(i)))) > 0;
    }
    if (isRemoved || underUnknown || belowAny(known.free, k)) continue;
    if (unknown.knownElsewhere && unknown.knownElsewhere(text)) continue;
    // Keys filtered out above use up no place in the list. With the default of 100, 250 unknown
    // keys give 100 findings and one more that counts 150; suggestions are worked out only for the
    // listed ones.
    if (listed >= unknown.maxListed) {
      if (unlisted++ == 0) firstUnlisted = text;
      continue;
    }
    ++listed;
    std::string message = "ignored by this version";
    if (std::string s = suggestKey(text, known); !s.empty()) message += ". Did you mean " + quote(s) + "?";
    out.push_back(Warn("config.unknown-key", "Unknown key " + text, message).At(f.Path, f.lines().line(k), text));
  }
  if (unlisted > 0) {
    out.push_back(Warn("config.unknown-key", "Unknown keys",
                       "{} more keys are ignored by this version (not listed one by one; the first is {})", unlisted,
                       firstUnlisted)
                      .At(f.Path, f.Line(firstUnlisted), ""));
  }
  auto dups = duplicateKeys(ctx, f, known);
  out.insert(out.end(), dups.begin(), dups.end());
  return out;
}

}  // namespace kryvane::selfcheck
