#include "imageconfig/local.h"

#include <filesystem>

#include "base/text.h"
#include "imageconfig/amend.h"
#include "logger/logger.h"
#include "platform/files.h"

namespace kryvane::imageconfig {

namespace {

std::string configPath(const std::string& dir, const std::string& prefix, const std::string& format) {
  return (std::filesystem::path(dir) / localConfigFileName(format, prefix)).string();
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view utf8BOM = "\xEF\xBB\xBF";

// The length of a leading byte-order mark (0 or 3): it is kept in the file
// but is not part of the first line's text.
size_t bomLength(std::string_view text) { return text.starts_with(utf8BOM) ? utf8BOM.size() : 0; }

// The byte offset where the first table header line begins (the end of
// the top-level part), as the top-level scan sees it.
size_t topPartEnd(std::string_view text) {
  size_t start = bomLength(text);
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = trimSpace(line);
    if (!t.empty() && t.front() == '[') return start;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return text.size();
}

// Whether the patched text decodes to `newDoc`, decided from the top-level
// parts alone: the rest of the file is byte for byte the same, both top
// parts decode on their own, the new one to the old one with the edit, and
// nothing after the top part adds to a key of it. Then the whole new text
// decodes to the old document with the edit. False means "not shown", and
// the caller decodes the whole text instead.
bool topLevelEditHolds(std::string_view oldText, std::string_view newText, const toml::Table& oldDoc,
                       const std::string& name, std::string_view value) {
  size_t oldEnd = topPartEnd(oldText);
  size_t newEnd = topPartEnd(newText);
  if (oldText.substr(oldEnd) != newText.substr(newEnd)) return false;
  auto oldTop = toml::parse(oldText.substr(0, oldEnd));
  if (!oldTop.ok()) return false;
  for (const auto& [k, v] : oldTop->root) {
    auto it = oldDoc.find(k);
    if (it == oldDoc.end() || !(it->second == v)) return false;
  }
  if (oldDoc.find(name) != oldDoc.end() && oldTop->root.find(name) == oldTop->root.end()) return false;
  auto newTop = toml::parse(newText.substr(0, newEnd));
  if (!newTop.ok()) return false;
  toml::Table expected = std::move(oldTop->root);
  if (value.empty()) {
    expected.erase(name);
  } else {
    expected.insert_or_assign(name, toml::Value(std::string(value)));
  }
  return toml::equalTables(newTop->root, expected);
}

}  // namespace

Error checkConfigPrefix(std::string_view prefix) {
  const bool bad = prefix.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos ||
                   prefix.find("..") != std::string_view::npos;
  if (!bad) return {};
  return errorf(
      "invalid configuration prefix {}: it names a file in the configuration directory and may not hold "
      "a path separator, \"..\", a drive or a NUL",
      quote(prefix));
}

std::string localConfigFileName(std::string_view format, std::string_view prefix) {
  std::string name = "controller." + std::string(format);
  if (prefix.empty()) return name;
  return std::string(prefix) + "-" + name;
}

toml::Table copyDoc(const toml::Table& doc) { return doc; }

PatchResult patchTopLevel(std::string_view text, std::string_view key, std::string_view value) {
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  const std::string_view bom = text.substr(0, bomLength(text));
  text.remove_prefix(bom.size());
  std::string newLine;
  if (!value.empty()) {
    toml::Table one;
    one.emplace(std::string(key), std::string(value));
    auto enc = toml::encodeTOML(one);
    if (!enc.ok()) return {};
    newLine = std::move(*enc);
    while (!newLine.empty() && newLine.back() == '\n') newLine.pop_back();
  }

  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }

  std::ptrdiff_t lastTop = -1;
  std::ptrdiff_t keyLine = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trimSpace(lines[i]);
    if (!t.empty() && t.front() == '[') break;
    if (t.empty() || t.front() == '#') continue;
    lastTop = static_cast<std::ptrdiff_t>(i);
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    if (toml::equalFold(trimQuotes(trimSpace(t.substr(0, eq))), key)) {
      if (keyLine >= 0) return {};  // the key is there twice
      keyLine = static_cast<std::ptrdiff_t>(i);
    }
  }

  // With Windows line ends a line that this edit puts before a "\n" ends in
  // "\r"; the last line, without a line end, gets none (a bare "\r" there
  // is not TOML). Every other line stays byte for byte.
  auto join = [&](std::initializer_list<size_t> touched) {
    for (size_t i : touched) {
      if (crlf && i + 1 < lines.size() && (lines[i].empty() || lines[i].back() != '\r')) lines[i] += '\r';
    }
    std::string out(bom);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines[i];
    }
    return out;
  };

  if (keyLine >= 0) {
    const auto at = static_cast<size_t>(keyLine);
    if (value.empty()) {
      lines.erase(lines.begin() + keyLine);
      // The removed last line took the line end before it along: the new
      // last line keeps no "\r" of it.
      if (at == lines.size() && at > 0 && !lines[at - 1].empty() && lines[at - 1].back() == '\r') {
        lines[at - 1].pop_back();
      }
      return {join({}), true};
    }
    lines[at] = newLine;
    return {join({at}), true};
  }
  if (value.empty()) return {std::string(bom) + std::string(text), true};
  const auto at = static_cast<size_t>(lastTop + 1);
  lines.insert(lines.begin() + lastTop + 1, newLine);
  // Inserted after a last line that had no line end: that one gets one now.
  if (at + 1 == lines.size() && at > 0) return {join({at - 1, at}), true};
  return {join({at}), true};
}

Error LocalImageConfig::decodeFieldsFrom(const toml::Document& doc) {
  StubImageConfig fresh;
  if (Error e = decodeDocumentInto(doc, text_, RecordSchema<StubImageConfig>::get(), &fresh, nullptr)) return e;
  Config = std::move(fresh);
  return {};
}

Error LocalImageConfig::decodeFields() {
  StubImageConfig fresh;
  if (Error e = decodeTOML(text_, fresh)) return e;
  Config = std::move(fresh);
  return {};
}

Error LocalImageConfig::set(std::string_view key, std::string_view value) {
  std::string name = toml::docKey(doc_, key);
  auto it = doc_.find(name);
  const bool has = it != doc_.end();
  if (value.empty() && !has) return {};
  if (has && it->second.isString() && it->second.asString() == value) return {};

  auto edit = [&](toml::Table& d) {
    if (value.empty()) {
      // Every spelling goes, or the decoder would still read one of them.
      std::erase_if(d, [&](const auto& kv) { return toml::equalFold(kv.first, key); });
    } else {
      d.insert_or_assign(name, toml::Value(std::string(value)));
    }
  };

  // The text edit is kept only when it decodes to exactly the new document.
  std::string newText;
  Result<toml::Document> parsed = Error("not patched");
  PatchResult patched = patchTopLevel(text_, name, value);
  if (patched.ok && topLevelEditHolds(text_, patched.text, doc_, name, value)) {
    // Shown without decoding the whole file; the fields are read from the
    // document, and only a failure is decoded again for its position.
    edit(doc_);
    text_ = std::move(patched.text);
    StubImageConfig fresh;
    Error err = decodeTableInto(doc_, RecordSchema<StubImageConfig>::get(), &fresh);
    if (err) return decodeFields();
    Config = std::move(fresh);
    return {};
  }
  toml::Table newDoc = copyDoc(doc_);
  edit(newDoc);
  if (patched.ok) {
    parsed = toml::parse(patched.text);
    if (parsed.ok() && toml::equalTables(parsed->root, newDoc)) {
      newText = std::move(patched.text);
    } else {
      parsed = Error("not patched");
    }
  }
  if (!parsed.ok()) {
    auto enc = toml::encodeTOML(newDoc);
    if (!enc.ok()) return enc.error().wrap(fmt::format("failed to encode the local configuration with {} set", key));
    newText = std::move(*enc);
    parsed = toml::parse(newText);
    // A document the reader took may still not come back from the writer's
    // layout (inline tables nested deeper than headers may go): keep the
    // file as it is rather than leave text that no longer decodes.
    if (!parsed.ok()) {
      return parsed.error().wrap(fmt::format("the local configuration with {} set does not decode", key));
    }
  }

  doc_ = std::move(newDoc);
  text_ = std::move(newText);
  return decodeFieldsFrom(*parsed);
}

Error LocalImageConfig::override(std::string_view key, std::string_view value) {
  if (value.empty()) return {};
  if (value == "default") return set(key, "");
  return set(key, value);
}

Error LocalImageConfig::amend(const std::vector<ConfigAmendment>& amendments) {
  toml::Table work = copyDoc(doc_);
  int applied = amendDoc(work, amendments);
  if (applied == 0 || toml::equalTables(work, doc_)) return {};
  auto enc = toml::encodeTOML(work);
  if (!enc.ok()) return enc.error().wrap("failed to encode the amended local configuration");
  auto parsed = toml::parse(*enc);
  if (!parsed.ok()) return parsed.error().wrap("the amended local configuration does not decode");
  text_ = std::move(*enc);
  Error err = decodeFieldsFrom(*parsed);
  doc_ = std::move(parsed->root);
  return err;
}

Result<LocalImageConfig> imageConfigFromRaw(const RawConfig& raw) {
  if (raw.Format != "toml") return errorf("unsupported local configuration format {}", quote(raw.Format));
  LocalImageConfig c;
  c.Format = raw.Format;
  c.text_ = raw.Data;
  c.saved_ = raw.Data;
  auto parsed = toml::parse(c.text_);
  if (!parsed.ok()) return parsed.error().wrap("failed to decode local configuration");
  if (Error e = c.decodeFieldsFrom(*parsed)) return e.wrap("failed to decode local configuration");
  c.doc_ = std::move(parsed->root);
  return c;
}

Result<std::string> readLocalConfigFormat(const std::string& dir, const std::string& prefix,
                                          const std::string& format) {
  if (Error e = checkConfigPrefix(prefix)) return e;
  std::string path = configPath(dir, prefix, format);
  auto data = platform::readFile(path);
  if (!data.ok()) return data.error().wrap(fmt::format("failed to read config file '{}'", path));
  return data;
}

Result<LocalImageConfig> readLocalConfig(const std::string& dir, const std::string& prefix) {
  auto data = readLocalConfigFormat(dir, prefix, "toml");
  if (!data.ok()) {
    logger::Error("TOML config read error: {}", data.error());
    return data.error();
  }
  return imageConfigFromRaw(RawConfig{"toml", std::move(*data)});
}

Error writeLocalConfigFormat(std::string_view data, const std::string& dir, const std::string& prefix,
                             const std::string& format) {
  if (Error e = checkConfigPrefix(prefix)) return e;
  std::string path = configPath(dir, prefix, format);
  if (Error e = platform::writeFileAtomic(path, data, 0700)) {
    return e.wrap(fmt::format("failed to wrte config file '{}'", path));
  }
  return {};
}

Error writeLocalConfig(LocalImageConfig& config, const std::string& dir, const std::string& prefix) {
  if (config.text_ == config.saved_) return {};
  if (Error e = writeLocalConfigFormat(config.text_, dir, prefix, config.Format)) return e;
  config.saved_ = config.text_;
  return {};
}

Result<LocalImageConfig> readAmendAndSaveLocalConfig(const std::string& dir, const std::string& prefix,
                                                     const std::vector<ConfigAmendment>& amendments) {
  auto config = readLocalConfig(dir, prefix);
  if (!config.ok()) return config.error();
  if (Error e = config->amend(amendments)) return e;
  if (Error e = writeLocalConfig(*config, dir, prefix)) return e;
  return readLocalConfig(dir, prefix);
}

}  // namespace kryvane::imageconfig
