// Local configuration files: controller.toml and <prefix>-controller.toml in
// the configuration directory.
//
// A LocalImageConfig keeps two views of one file in step: the text (what is
// written to disk and handed to the controller) and the decoded document
// (what edits are computed on). set() changes one top-level key in the
// file's own text, keeping comments and layout, whenever the edited text
// decodes to exactly the edited document; otherwise, and always for
// amendments, the whole document is written anew in the writer's layout.
// A file is written only when its text changed, and always by atomic
// replacement, so it holds either the old or the new text at every moment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "imageconfig/records.h"
#include "imageconfig/toml/document.h"

namespace kryvane::imageconfig {

class LocalImageConfig {
 public:
  StubImageConfig Config;  // decoded from text; renewed after every change
  std::string Format;      // always "toml"

  [[nodiscard]] const toml::Table& doc() const { return doc_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const std::string& saved() const { return saved_; }
  [[nodiscard]] bool changed() const { return text_ != saved_; }
  // What goes to the controller: {Format, text}.
  [[nodiscard]] RawConfig toRaw() const { return RawConfig{Format, text_}; }

  // Sets one top-level string key, or removes it when value is empty. The
  // key is matched exactly first, then without regard to case, and keeps
  // the file's own spelling.
  Error set(std::string_view key, std::string_view value);
  // An empty value changes nothing; "default" removes the key; anything
  // else is set().
  Error override(std::string_view key, std::string_view value);
  // Applies amendments and, when the document changed, rewrites the text.
  Error amend(const std::vector<ConfigAmendment>& amendments);
  // Decodes the text into a fresh Config; Config is replaced only on success.
  Error decodeFields();

 private:
  friend Result<LocalImageConfig> imageConfigFromRaw(const RawConfig& raw);
  friend Error writeLocalConfig(LocalImageConfig& config, const std::string& dir, const std::string& prefix);
  Error decodeFieldsFrom(const toml::Document& doc);

  toml::Table doc_;
  std::string text_;
  std::string saved_;
};

// "controller.<format>" or "<prefix>-controller.<format>".
std::string localConfigFileName(std::string_view format, std::string_view prefix);
// The file of a prefix lies directly in the configuration directory: nil
// for a usable prefix, an error for one holding "/", "\\", "..", a drive
// (":") or a NUL. Reading and writing refuse such a prefix with this
// error, so a caller falls back to no prefix.
Error checkConfigPrefix(std::string_view prefix);

Result<LocalImageConfig> readLocalConfig(const std::string& dir, const std::string& prefix);
Result<std::string> readLocalConfigFormat(const std::string& dir, const std::string& prefix, const std::string& format);
// Writes the text when it differs from what was last read or written.
Error writeLocalConfig(LocalImageConfig& config, const std::string& dir, const std::string& prefix);
// Replaces the named file atomically; a new file gets the bits 0700, an
// existing one keeps its own.
Error writeLocalConfigFormat(std::string_view data, const std::string& dir, const std::string& prefix,
                             const std::string& format);
Result<LocalImageConfig> imageConfigFromRaw(const RawConfig& raw);
// Reads, amends, writes when changed, and reads again.
Result<LocalImageConfig> readAmendAndSaveLocalConfig(const std::string& dir, const std::string& prefix,
                                                     const std::vector<ConfigAmendment>& amendments);

// A deep copy of a document.
toml::Table copyDoc(const toml::Table& doc);

struct PatchResult {
  std::string text;
  bool ok = false;
};
// Changes one top-level key in the text, keeping every other line byte for
// byte; see set().
PatchResult patchTopLevel(std::string_view text, std::string_view key, std::string_view value);

}  // namespace kryvane::imageconfig
