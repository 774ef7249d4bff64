// The shared state of one run, the list of checks, and the two checks of the
// local configuration files.
#include <filesystem>

#include "base/text.h"
#include "imageconfig/local.h"
#include "platform/checkprobes.h"
#include "platform/files.h"
#include "selfcheck/engine.h"
#include "selfcheck/stubchecks/stubcheck.h"

namespace kryvane::selfcheck::stubchecks {

namespace {

namespace fs = std::filesystem;
using imageconfig::FieldInfo;
using imageconfig::RecordInfo;

// The controller's record as the controller decodes it, except that the two
// debug keys later controllers dropped take a value of any type: a file
// that still sets them reports them as removed keys, not as decode errors.
struct schemaDebugConfig {
  imageconfig::Json LogLevel;
  imageconfig::Json EnableManagerSudo;
};
// Decode target for one controller file. The Debug field goes to debug and the others to image, so
// image's own Debug field is not filled by a decode through schemaImageConfigInfo.
struct schemaImageConfig {
  imageconfig::ImageConfig image;
  schemaDebugConfig debug;
};

}  // namespace
}  // namespace kryvane::selfcheck::stubchecks

namespace kryvane::imageconfig {
// A specialisation has to be declared in its template's namespace and before anything that would
// instantiate it, so this one stands between the two halves of the checks' own namespace and ahead
// of schemaImageConfigInfo.
template <>
struct RecordSchema<selfcheck::stubchecks::schemaDebugConfig> {
  static constexpr std::string_view name = "DebugConfig";
  static const RecordInfo& get() {
    using D = selfcheck::stubchecks::schemaDebugConfig;
    static const RecordInfo info{"DebugConfig",
                                 {field<&D::LogLevel>("LogLevel", "logLevel"),
                                  field<&D::EnableManagerSudo>("EnableManagerSudo", "enableManagerSudo")}};
    return info;
  }
};
}  // namespace kryvane::imageconfig

namespace kryvane::selfcheck::stubchecks {

namespace {

// The index into this list ties a field to the decodeImageField instance of the same number, so
// the order of the list matters here.
const std::vector<FieldInfo>& imageFields() {
  return imageconfig::RecordSchema<imageconfig::ImageConfig>::get().fields;
}

// Decodes field I of ImageConfig into the record's `image` part.
template <size_t I>
Error decodeImageField(void* r, const toml::Value& v, imageconfig::TomlDecodeState& st) {
  // The record handed in is a schemaImageConfig, but the field's own decoder works on an
  // ImageConfig, so it gets the image member. The index is used only when the function is called,
  // so instances past the end of the list may exist as long as nothing calls them.
  return imageFields()[I].decodeTOML(&static_cast<schemaImageConfig*>(r)->image, v, st);
}

// Entry 3 of the table is decodeImageField<3>. The index is a template argument because a plain
// function pointer cannot carry a run-time one.
template <size_t... I>
constexpr auto decoderTable(std::index_sequence<I...>) {
  return std::array<decltype(&decodeImageField<0>), sizeof...(I)>{&decodeImageField<I>...};
}
// Must be at least the number of fields in ImageConfig. The loop in schemaImageConfigInfo stops at
// the end of the table, so a field at index 32 or later would be left out of the schema.
constexpr size_t maxImageFields = 32;

// Only decoding is described: the record is never encoded.
const RecordInfo& schemaImageConfigInfo() {
  // Built once, on first use, from ImageConfig's own list, so a field added there shows up here
  // without an edit while the table is long enough.
  static const RecordInfo info = [] {
    static constexpr auto decoders = decoderTable(std::make_index_sequence<maxImageFields>());
    RecordInfo r{"ImageConfig", {}};
    const auto& fields = imageFields();
    for (size_t i = 0; i < fields.size() && i < decoders.size(); ++i) {
      // Debug is the one field that is swapped: its entry points at schemaImageConfig::debug, so
      // decoders[i] is not used for this index.
      if (fields[i].name == "Debug") {
        r.fields.push_back(imageconfig::field<&schemaImageConfig::debug>("Debug", "debug"));
        continue;
      }
      FieldInfo f;
      f.name = fields[i].name;
      f.tomlTag = fields[i].tomlTag;
      f.jsonKey = fields[i].jsonKey;
      f.type = fields[i].type;
      // The original decoder cannot be copied along with the names, since it would be handed a
      // schemaImageConfig where it expects an ImageConfig.
      f.decodeTOML = decoders[i];
      r.fields.push_back(f);
    }
    return r;
  }();
  return info;
}

// Written as table.key, these name the same two keys as schemaDebugConfig, so a change to one list
// calls for the same change to the other.
const std::vector<RemovedKey>& removedImageKeys() {
  static const std::vector<RemovedKey> keys = {
      {"debug.logLevel", "the VM controller no longer reads it: ve-rivideziz 3.12.0 replaced it with debug.debugMode"},
      {"debug.enableManagerSudo",
       "the VM controller no longer reads it: ve-rivideziz 3.12.0 replaced it with debug.debugMode"},
  };
  return keys;
}

// The size test comes first because the subtraction is unsigned: a 6-character name against the 15
// characters of "controller.toml" would wrap around to a huge offset.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Used when the stub's own decode of controller.toml fails. The other files get
// prefixFallbackDetail, because they matter only when their prefix is selected.
constexpr std::string_view mainFallbackDetail =
    "The stub stops when controller.toml does not load (after it gets the site config), and the unit does not start "
    "it again.";
constexpr std::string_view prefixFallbackDetail =
    "When the backend or controller.toml selects this prefix, the stub falls back to controller.toml.";
constexpr std::string_view unknownKeyDetail =
    "The stub hands it to the controller, which ignores keys it does not know. This stub's copy of the controller's "
    "image config does not have it, and it is not one of the keys newer controllers added.";

// Adapts one finding of the TOML diagnostics to a local configuration file.
std::optional<Result> adaptFileResult(Result r, const configFile& f, bool isMain) {
  // One run can report on several files in the directory, so titles carry the file's name.
  const std::string base = fs::path(f.file.Path).filename().string();
  // "Config file" is 11 characters, so only that opening is replaced: "Config file x" becomes
  // "controller.toml x" for the main file.
  if (r.Title.rfind("Config file", 0) == 0) r.Title = base + r.Title.substr(11);
  if (r.ID == "config.parse") {
    // Only the missing path is filled in; the line and key already found are passed back
    // unchanged.
    if (r.File.empty()) r = r.At(f.file.Path, r.Line, r.Key);
    if (r.Status == StatusFail) {
      // With f.file.Err set the stub itself cannot load the file. Without it the stub's decode
      // worked and the failure comes from the controller's schema, so the title and details speak
      // of the controller instead.
      if (f.file.Err) {
        r = r.WithDetails(std::string(isMain ? mainFallbackDetail : prefixFallbackDetail));
      } else {
        r.Title = base + " does not load in the controller";
        r = r.WithDetails(fmt::format(
            "{}, and the controller stops when it cannot decode it. This is checked against this stub's copy of the "
            "controller's image config (ve-rivideziz {}).",
            isMain ? "The stub hands the controller the file as it is"
                   : "When the backend or controller.toml selects this prefix, the stub hands the controller the file "
                     "as it is",
            vmcSchemaVersion()));
      }
    }
    return r;
  }
  if (r.ID == "config.unknown-key") {
    return r.WithDetails(std::string(unknownKeyDetail));
  }
  return r;
}

}  // namespace

// A macro that is not defined and one that is defined as empty both end in the "unknown" text, so
// callers can print the result as it is.
std::string vmcSchemaVersion() {
#ifdef KRYVANE_VMC_SCHEMA_VERSION
  std::string_view v = KRYVANE_VMC_SCHEMA_VERSION;
#else
  std::string_view v;
#endif
  if (v.empty()) return "unknown: this build's module metadata records no version of the controller's image config";
  return std::string(v);
}

// The key is lowered before the look-up, so spellings that differ only in case get the same
// answer.
bool isNewerKey(std::string_view key) { return imageconfig::isNewerControllerKey(toLowerUnicode(key)); }

// Names only the settings that are set: a prefix and a release without a subvariant give two parts
// joined by ", ".
std::string describeSelection(const std::string& prefix, const std::string& release, const std::string& subvariant) {
  std::vector<std::string> parts;
  if (!prefix.empty()) parts.push_back("configPrefix " + quote(prefix));
  if (!release.empty()) parts.push_back("controllerRelease " + quote(release));
  if (!subvariant.empty()) parts.push_back("controllerSubvariant " + quote(subvariant));
  if (parts.empty()) {
    return "no configPrefix, controllerRelease or controllerSubvariant: controller.toml and the default controller";
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Loads the files once; the checks later work on these results. controller.toml goes in first even
// when it is missing or broken, so files_ is never empty after this and index 0 is the main file.
stubCheck::stubCheck(checkEnv env, BuildFacts build) : env_(std::move(env)), build_(std::move(build)) {
  const std::string mainPath = configPath("");
  platform::DirListing listing = platform::listDirectory(env_.ConfigDir);
  // A missing directory is not kept as a listing error; the entry for controller.toml carries its
  // own load error.
  if (listing.err && !listing.err.is(platform::errNotExist())) listErr_ = listing.err;
  files_.push_back(decodeConfig(mainPath));
  for (const auto& name : listing.names) {
    std::string p = (fs::path(env_.ConfigDir) / name).string();
    // Both paths are built by joining ConfigDir and a name, so a plain comparison is enough to
    // keep the main file from being added twice.
    if (endsWith(name, "controller.toml") && p != mainPath) files_.push_back(decodeConfig(p));
  }
  const configFile& m = files_.front();
  // A prefix that would name a file outside the directory is refused by the
  // service (it falls back to controller.toml), so nothing is read for it.
  if (!m.file.Err && !m.conf.ConfigPrefix.empty()) {
    prefixErr_ = imageconfig::checkConfigPrefix(m.conf.ConfigPrefix);
    // selected_ is an index because findConfig may append to files_, after which a reference such
    // as m may no longer be valid; m is not used after this call.
    if (!prefixErr_) selected_ = findConfig(configPath(m.conf.ConfigPrefix));
  }
}

// An empty prefix gives controller.toml and "lab" gives lab-controller.toml. The prefix is not
// checked here; the constructor runs checkConfigPrefix before it looks for the selected file.
std::string stubCheck::configPath(const std::string& prefix) const {
  std::string name = prefix.empty() ? std::string("controller.toml") : prefix + "-controller.toml";
  return (fs::path(env_.ConfigDir) / name).string();
}

// Decodes the file against the stub's schema and the controller's. The stub's values stay in
// f.conf; the controller's record s is dropped, since only the diagnostics in f.schema are needed
// later.
configFile stubCheck::decodeConfig(const std::string& path) const {
  configFile f;
  schemaImageConfig s;
  DecodedTwice d = DecodeTOMLFileTwice(path, imageconfig::RecordSchema<imageconfig::StubImageConfig>::get(), &f.conf,
                                       schemaImageConfigInfo(), &s);
  f.file = std::move(d.first);
  f.schema = std::move(d.second);
  return f;
}

// Gives the index of the file at path, loading and appending it if it is not in files_ yet. No
// value means that it does not exist; a file that exists but does not load is still added, so its
// error can be reported.
std::optional<size_t> stubCheck::findConfig(const std::string& path) {
  kryvane::Result<platform::PathInfo> info = platform::pathInfo(path);
  for (size_t i = 0; i < files_.size(); ++i) {
    if (files_[i].file.Path == path) return i;
    // Two spellings can lead to one file, for instance through a link. Comparing the files
    // themselves keeps it from being loaded and reported twice.
    if (info.ok()) {
      kryvane::Result<platform::PathInfo> other = platform::pathInfo(files_[i].file.Path);
      if (other.ok() && platform::sameFile(*info, *other)) return i;
    }
  }
  configFile f = decodeConfig(path);
  if (f.file.Err.is(platform::errNotExist())) return std::nullopt;
  files_.push_back(std::move(f));
  return files_.size() - 1;
}

// Null when no prefix is set, the prefix was refused or its file does not exist. A non-null result
// may still hold a load error, so callers test file.Err as well.
const configFile* stubCheck::selected() const { return selected_ ? &files_[*selected_] : nullptr; }

// The config the stub would run with, paired with false only when controller.toml itself does not
// load. A selected file that is missing or broken falls back to controller.toml and still counts
// as loaded.
std::pair<imageconfig::StubImageConfig, bool> stubCheck::effectiveConfig() const {
  const configFile& m = mainFile();
  if (m.file.Err) return {imageconfig::StubImageConfig{}, false};
  const configFile* s = selected();
  if (m.conf.ConfigPrefix.empty() || s == nullptr || s->file.Err) return {m.conf, true};
  imageconfig::StubImageConfig c = s->conf;
  // The selection keys come from controller.toml even when a prefix file is in use. If the main
  // file says release A and the prefix file says B, the result keeps the prefix file's other
  // values but release A.
  c.ConfigPrefix = m.conf.ConfigPrefix;
  c.ControllerRelease = m.conf.ControllerRelease;
  c.ControllerSubvariant = m.conf.ControllerSubvariant;
  return {c, true};
}

// False when no config loads, so the FIPS files are then treated as required by pathSpecs.
bool stubCheck::fipsOff() const {
  auto [c, loaded] = effectiveConfig();
  return loaded && c.FIPSModeOff;
}

std::vector<Result> stubCheck::checkConfigFiles(const Context& ctx) {
  const auto& schema = imageconfig::RecordSchema<imageconfig::ImageConfig>::get();
  std::vector<Result> out;
  for (size_t i = 0; i < files_.size(); ++i) {
    const configFile& f = files_[i];
    // A file the stub cannot load is reported from that first decode alone. Otherwise the
    // controller's schema decides, with the removed and newer keys told apart from unknown ones.
    std::vector<Result> rs =
        f.file.Err ? CheckTOML(ctx, f.file, imageconfig::RecordSchema<imageconfig::StubImageConfig>::get(), {})
                   : CheckTOML(ctx, *f.schema, schema, removedImageKeys(), UnknownKeyOptions{&isNewerKey});
    for (auto& r : rs) {
      if (auto adapted = adaptFileResult(std::move(r), f, i == 0)) out.push_back(std::move(*adapted));
    }
  }
  // The list is then incomplete, so a Skip says what was covered rather than letting the results
  // pass for the whole directory.
  if (listErr_) {
    out.push_back(Skip("config.parse", "Config dir " + env_.ConfigDir,
                       "cannot list it, so only controller.toml and the file its configPrefix selects are checked: {}",
                       listErr_));
  }
  return out;
}

// Returns nothing when controller.toml does not load, because there are no values to judge and
// checkConfigFiles handles the load error.
std::vector<Result> stubCheck::checkConfigValues(const Context&) {
  const configFile& m = mainFile();
  if (m.file.Err) return {};
  std::vector<Result> out;
  const std::string& prefix = m.conf.ConfigPrefix;
  if (!prefix.empty()) {
    const std::string s = configPath(prefix);
    const configFile* sel = selected();
    // Has to be tested before sel, since a refused prefix also leaves sel null and would be
    // reported as a missing file.
    if (prefixErr_) {
      out.push_back(Warn("config.value", "configPrefix",
                         "{} is not a usable prefix: {}; the stub falls back to controller.toml", quote(prefix),
                         prefixErr_)
                        .At(m.file.Path, m.file.Line("configPrefix"), "configPrefix"));
    } else if (sel == nullptr) {
      out.push_back(Warn("config.value", "configPrefix",
                         "{} selects {}, which does not exist; the stub falls back to controller.toml", quote(prefix),
                         s)
                        .At(m.file.Path, m.file.Line("configPrefix"), "configPrefix")
                        .WithFix("create {}, or remove configPrefix", s));
    } else if (sel->file.Err) {
      out.push_back(Warn("config.value", "configPrefix",
                         "{} selects {}, which does not load (see above); the stub falls back to controller.toml",
                         quote(prefix), s)
                        .At(m.file.Path, m.file.Line("configPrefix"), "configPrefix"));
    }
  }
  // Zero passes as no delay; -5, for example, gives a warning.
  if (int64_t d = m.conf.RegistrationConfig.DelaySeconds; d < 0) {
    const std::string key = "registrationConfig.delaySeconds";
    out.push_back(Warn("config.value", key, "{} is negative; the stub registers without a delay", d)
                      .At(m.file.Path, m.file.Line(key), key));
  }
  // The OK line appears only when nothing was warned about, so one result list never holds both.
  if (!out.empty()) return out;
  return {OK("config.value", "Config values", "{}",
             describeSelection(prefix, m.conf.ControllerRelease, m.conf.ControllerSubvariant))};
}

std::vector<Check> stubCheck::checks() {
  using Fn = std::vector<Result> (stubCheck::*)(const Context&);
  const std::pair<const char*, Fn> list[] = {
      {"config.parse", &stubCheck::checkConfigFiles},
      {"config.value", &stubCheck::checkConfigValues},
      {"config.site-signature", &stubCheck::checkSiteSignature},
      {"config.site", &stubCheck::checkSiteConfig},
      {"version.self", &stubCheck::checkOwnVersion},
      {"version.backend", &stubCheck::checkBackendVersion},
      {"files.access", &stubCheck::checkFiles},
      {"network.vmc-host", &stubCheck::checkVMCHost},
      {"network.site-config", &stubCheck::checkSiteFetch},
      {"network.backend", &stubCheck::checkBackend},
      {"network.controller", &stubCheck::checkController},
      {"system.service", &stubCheck::checkService},
      {"logs.file", &stubCheck::checkLogs},
      {"system.uuid", &stubCheck::checkUUID},
      {"system.ip", &stubCheck::checkIP},
      {"system.fips-config", &stubCheck::checkFIPSConfig},
      {"system.fips", &stubCheck::checkFIPS},
  };
  std::vector<Check> out;
  for (const auto& [id, fn] : list) {
    // The check holds this, so the stubCheck must outlive the returned list. The fn = fn capture
    // is needed because C++17 does not let a lambda capture a structured binding directly.
    out.push_back(Check{id, "", "", [this, fn = fn](const Context& ctx) { return (this->*fn)(ctx); }});
  }
  return out;
}

int runSelfCheck(const Context& ctx, const checkEnv& env, const BuildFacts& build, const Options& opts, Writer& out,
                 Writer& errOut) {
  // Constructing sc reads the config files, before Execute gets the options. sc stays on the stack
  // until Execute returns, which the this pointers inside its checks rely on.
  stubCheck sc(env, build);
  Meta meta{"kryvane-vmc-stub", build.Version, sc.mainFile().file.Path, env.User};
  return Execute(ctx, meta, sc.checks(), opts, out, errOut);
}

}  // namespace kryvane::selfcheck::stubchecks
