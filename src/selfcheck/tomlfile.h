// Diagnostics of a TOML configuration file: turns what is wrong with it
// (missing, unreadable, does not parse, a value of the wrong type, a key no
// longer used, a key unknown to the schema, a key set twice in two
// spellings) into findings that point at a file, a line and a key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "imageconfig/schema.h"
#include "imageconfig/toml/document.h"
#include "selfcheck/report.h"

namespace kryvane::selfcheck {

using Segments = std::vector<std::string>;

// The line that defines each key of a file's text, read in one pass: the
// first line of each spelling, and of each spelling without regard to case.
class KeyLines {
 public:
  explicit KeyLines(std::string_view data);
  // The 1-based line of the key spelt exactly so; 0 when none.
  [[nodiscard]] int64_t exact(const Segments& key) const;
  // exact, else the first line of a spelling that differs only in case.
  [[nodiscard]] int64_t line(const Segments& key) const;

 private:
  std::unordered_map<std::string, int64_t> exact_;
  mutable std::unordered_map<std::string, int64_t> folded_;  // built on first need
  mutable bool foldedBuilt_ = false;
};

// One file as read and decoded.
struct TOMLFile {
  std::string Path;
  std::string Data;              // empty when it was not read
  imageconfig::DecodeMeta Meta;  // empty when it was not read or did not parse
  Error Err;                     // the read or decode error

  // Whether the file defines the key (exactly through the tree, or any of
  // its keys without regard to case).
  [[nodiscard]] bool Defined(std::string_view key) const;
  // The 1-based line defining the key, exactly first, then without regard
  // to case; 0 when not found.
  [[nodiscard]] int64_t Line(std::string_view key) const;
  // The lines of all keys, indexed on first use (Data must not change after).
  [[nodiscard]] const KeyLines& lines() const;

 private:
  friend struct DecodedTwice DecodeTOMLFileTwice(const std::string&, const imageconfig::RecordInfo&, void*,
                                                 const imageconfig::RecordInfo&, void*);
  mutable std::shared_ptr<const KeyLines> lines_;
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
// Reads and parses the file once and decodes it into `first` and, when
// that succeeds, into `second`: the first result has Path, Data and Err
// (no Meta), the second everything. For a file of many keys this is the
// cost of one reading and one tree.
struct DecodedTwice {
  TOMLFile first;
  std::optional<TOMLFile> second;
};
DecodedTwice DecodeTOMLFileTwice(const std::string& path, const imageconfig::RecordInfo& first, void* firstOut,
                                 const imageconfig::RecordInfo& second, void* secondOut);

// How CheckTOML treats keys the schema does not have.
struct UnknownKeyOptions {
  // Keys known elsewhere (to a later reader): not reported.
  std::function<bool(std::string_view)> knownElsewhere = {};
  // At most this many are reported one by one; one more finding counts the
  // rest, so a file of many such keys gives a report of bounded size.
  size_t maxListed = 100;
};

// The findings about `f`, decoded into the record type `schema`. The work
// grows with the number of keys; when `ctx` ends it stops with a "skip"
// finding that says how far it came.
std::vector<Result> CheckTOML(const Context& ctx, const TOMLFile& f, const imageconfig::RecordInfo& schema,
                              const std::vector<RemovedKey>& removed, const UnknownKeyOptions& unknown = {});
std::vector<Result> CheckTOML(const TOMLFile& f, const imageconfig::RecordInfo& schema,
                              const std::vector<RemovedKey>& removed);

// ---- the parts, exposed for the checks built on them and for tests -----------

// Key patterns of a schema; "*" stands for any one segment.
struct KnownKeys {
  std::vector<Segments> leaves;  // every field's path, tables included
  std::vector<Segments> free;    // below these anything is allowed
  std::vector<Segments> arrays;  // list-typed fields: keys repeat per element
  // Per leaf, what suggestKey compares, worked out once (knownKeys fills
  // it; when it does not match `leaves`, suggestKey works it out itself).
  struct LeafName {
    std::vector<int32_t> lowerRunes;  // the last segment lower-cased, as code points
    std::string folded;               // the last segment case-folded
    std::string dotted;               // the whole path joined with "."
    bool wild = false;                // some segment is "*"
  };
  std::vector<LeafName> names;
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
std::vector<Result> duplicateKeys(const Context& ctx, const TOMLFile& f, const KnownKeys& known);

// Dotted key text into segments; double quotes switch quoting and vanish.
Segments splitKey(std::string_view key);
bool equalKeys(const Segments& a, const Segments& b);
bool equalFoldKeys(const Segments& a, const Segments& b);
using KeyEq = std::function<bool(const Segments&, const Segments&)>;
// The 1-based line of `data` defining `target`, 0 when none does.
int64_t findKeyLine(std::string_view data, const Segments& target, const KeyEq& eq);
// Calls `visit` with the key each line of `data` defines (a table header
// or a key under the current table) and the line's number, in file order,
// until it returns false.
void scanKeyLines(std::string_view data, const std::function<bool(const Segments&, int64_t)>& visit);

Result tomlErrorResult(const TOMLFile& f);
// Numbered excerpt lines with secret values hidden.
std::string redactExcerpt(std::string_view excerpt);
// The numbered lines before and at a parse error with a caret marker.
std::string errorExcerpt(std::string_view data, int64_t line, int64_t column, int64_t length);

std::string plural(int64_t n, std::string_view one, std::string_view many);
// The n-th line of data without trailing carriage returns; "" out of range.
std::string lineText(std::string_view data, int64_t n);

}  // namespace kryvane::selfcheck
