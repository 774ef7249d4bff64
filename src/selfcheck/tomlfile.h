// Diagnostics of a TOML configuration file: turns what is wrong with it
// (missing, unreadable, does not parse, a value of the wrong type, a key no
// longer used, a key unknown to the schema, a key set twice in two
// spellings) into findings that point at a file, a line and a key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imageconfig/schema.h"
#include "selfcheck/report.h"

namespace kryvane::selfcheck {

// One file as read and decoded.
struct TOMLFile {
  std::string Path;
  std::string Data;             // empty when it was not read
  imageconfig::DecodeMeta Meta;  // empty when it was not read or did not parse
  Error Err;                    // the read or decode error

  // Whether the file defines the key (exactly through the tree, or any of
  // its keys without regard to case).
  [[nodiscard]] bool Defined(std::string_view key) const;
  // The 1-based line defining the key, exactly first, then without regard
  // to case; 0 when not found.
  [[nodiscard]] int64_t Line(std::string_view key) const;
};

// A key that the configuration's reader no longer uses.
struct RemovedKey {
  std::string Key;
  std::string Message;
};

// Files larger than this are not read.
inline constexpr int64_t maxTOMLFileSize = 16L << 20;

// Reads the file and decodes it into the record `out` described by `info`.
TOMLFile DecodeTOMLFile(const std::string& path, const imageconfig::RecordInfo& info, void* out);
template <imageconfig::Described R>
TOMLFile DecodeTOMLFile(const std::string& path, R& out) {
  return DecodeTOMLFile(path, imageconfig::RecordSchema<R>::get(), &out);
}

// The findings about `f`, decoded into the record type `schema`.
std::vector<Result> CheckTOML(const TOMLFile& f, const imageconfig::RecordInfo& schema,
                              const std::vector<RemovedKey>& removed);

// ---- the parts, exposed for the checks built on them and for tests -----------

using Segments = std::vector<std::string>;

// Key patterns of a schema; "*" stands for any one segment.
struct KnownKeys {
  std::vector<Segments> leaves;  // every field's path, tables included
  std::vector<Segments> free;    // below these anything is allowed
  std::vector<Segments> arrays;  // list-typed fields: keys repeat per element
};

// Adds the key patterns of type `t` below `prefix`.
void walkSchema(const imageconfig::TypeInfo* t, const Segments& prefix, KnownKeys& ks, int depth);
void walkFields(const imageconfig::RecordInfo& rec, const Segments& prefix, KnownKeys& ks, int depth);
KnownKeys knownKeys(const imageconfig::RecordInfo& schema);

// The schema key closest to an unknown dotted key, or "".
std::string suggestKey(std::string_view unknown, const KnownKeys& known);
// Levenshtein distance over Unicode characters.
int editDistance(std::string_view a, std::string_view b);
std::vector<Result> duplicateKeys(const TOMLFile& f, const KnownKeys& known);

// Dotted key text into segments; double quotes switch quoting and vanish.
Segments splitKey(std::string_view key);
bool equalKeys(const Segments& a, const Segments& b);
bool equalFoldKeys(const Segments& a, const Segments& b);
using KeyEq = std::function<bool(const Segments&, const Segments&)>;
// The 1-based line of `data` defining `target`, 0 when none does.
int64_t findKeyLine(std::string_view data, const Segments& target, const KeyEq& eq);

Result tomlErrorResult(const TOMLFile& f);
// Numbered excerpt lines with secret values hidden.
std::string redactExcerpt(std::string_view excerpt);
// The numbered lines before and at a parse error with a caret marker.
std::string errorExcerpt(std::string_view data, int64_t line, int64_t column, int64_t length);

std::string plural(int64_t n, std::string_view one, std::string_view many);
// The n-th line of data without trailing carriage returns; "" out of range.
std::string lineText(std::string_view data, int64_t n);

}  // namespace kryvane::selfcheck
