/*
 * Turns a list of command-line arguments into typed values and renders the matching usage text.
 * Defining a flag stores a value object in a map, while the caller keeps a shared pointer to the
 * same storage, so results show up through that pointer once parsing has run. The parser takes one
 * flag at a time and moves a shared index forward; it stops at the first non-flag, at "--" or on
 * an error. Flags must be defined before parsing, since a name not in the map is an error.
 */
#include "base/flagset.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"

namespace kryvane {

namespace {

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(std::shared_ptr<bool> v) : v_(std::move(v)) {}
  // Compares against two fixed lists, so case matters: "True" is accepted, "tRUE" is not. A text
  // in neither list leaves the stored bool as it was.
  Error set(std::string_view t) override {
    static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* y : yes) {
      if (t == y) {
        *v_ = true;
        return {};
      }
    }
    for (const char* n : no) {
      if (t == n) {
        *v_ = false;
        return {};
      }
    }
    return Error("parse error");
  }
  [[nodiscard]] std::string text() const override { return *v_ ? "true" : "false"; }
  // An empty name makes usage() leave out the type word after the flag.
  [[nodiscard]] std::string typeName() const override { return {}; }
  [[nodiscard]] bool isBool() const override { return true; }
  [[nodiscard]] std::string zeroText() const override { return "false"; }

 private:
  std::shared_ptr<bool> v_;
};

class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::shared_ptr<std::string> v) : v_(std::move(v)) {}
  Error set(std::string_view t) override {
    *v_ = std::string(t);
    return {};
  }
  [[nodiscard]] std::string text() const override { return *v_; }
  [[nodiscard]] std::string typeName() const override { return "string"; }
  [[nodiscard]] std::string zeroText() const override { return {}; }
  [[nodiscard]] bool quoteDefault() const override { return true; }

 private:
  std::shared_ptr<std::string> v_;
};

}  // namespace

std::shared_ptr<FlagValue> boolValue(std::shared_ptr<bool> v) { return std::make_shared<BoolValue>(std::move(v)); }

const Error& errHelp() {
  // Built on the first call and kept for the life of the process, so callers test against one and
  // the same sentinel.
  static const Error e = Error::sentinel("flag: help requested");
  return e;
}

void FlagSet::var(std::shared_ptr<FlagValue> value, const std::string& name, const std::string& usage) {
  // The default is read before value is moved into the map; after the move the pointer would be
  // null. Defining a name again replaces its earlier entry.
  std::string def = value->text();
  flags_[name] = Flag{std::move(value), usage, std::move(def)};
}

std::shared_ptr<bool> FlagSet::boolFlag(const std::string& name, bool def, const std::string& usage) {
  auto v = std::make_shared<bool>(def);
  // v is copied, not moved: the flag and the caller then own the same bool, and a later set() is
  // visible to both.
  var(boolValue(v), name, usage);
  return v;
}

std::shared_ptr<std::string> FlagSet::stringFlag(const std::string& name, const std::string& def,
                                                 const std::string& usage) {
  auto v = std::make_shared<std::string>(def);
  var(std::make_shared<StringValue>(v), name, usage);
  return v;
}

bool FlagSet::parseOne(size_t& i, const std::vector<std::string>& args, Error& err) {
  const std::string& a = args[i];
  // A lone "-" is an ordinary argument. The index is not advanced here, so the argument stays as
  // the first one of rest_.
  if (a.size() < 2 || a[0] != '-') return false;
  size_t dashes = 1;
  if (a[1] == '-') {
    dashes = 2;
    if (a.size() == 2) {  // "--" ends the flags and is dropped
      ++i;
      return false;
    }
  }
  std::string name = a.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = errorf("bad flag syntax: {}", a);
    return false;
  }
  // From here on the argument counts as consumed, so i already points at a possible separate
  // value.
  ++i;
  std::optional<std::string> value;
  // Only the first '=' splits: "s=y=z" gives name "s" and value "y=z". "-s=" gives an empty value,
  // which is not the same as no value.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is recognised only after the lookup fails, so a set may define its own "h" or "help".
    err = (name == "help" || name == "h") ? errHelp() : errorf("flag provided but not defined: -{}", name);
    return false;
  }
  FlagValue& v = *it->second.value;
  if (v.isBool()) {
    // A bool flag does not take the next argument: "-b false" sets true and leaves "false" as the
    // first argument after the flags.
    if (Error e = v.set(value ? *value : "true")) {
      err = errorf("invalid boolean value {} for -{}: {}", quote(*value), name, e);
      return false;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-s -b" stores "-b" in s.
    if (!value && i < args.size()) value = args[i++];
    if (!value) {
      err = errorf("flag needs an argument: -{}", name);
      return false;
    }
    if (Error e = v.set(*value)) {
      err = errorf("invalid value {} for flag -{}: {}", quote(*value), name, e);
      return false;
    }
  }
  // Recorded only after set() succeeded, and under the name used, not under other names that share
  // the value.
  set_[name] = true;
  return true;
}

Error FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  Error err;
  while (i < args.size() && parseOne(i, args, err)) {
  }
  // On an error rest_ is left alone, but flags handled before the failing one keep their new
  // values.
  if (err) {
    output_ = err.is(errHelp()) ? usage() : err.text() + "\n" + usage();
    return err;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string s = "  -" + name;
    if (std::string t = f.value->typeName(); !t.empty()) s += " " + t;
    // Only a one-letter flag without a type word fits in four characters ("  -v"), and its text
    // follows on the same line.
    s += s.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    // The replacement is six characters long and itself starts with a newline; stepping over it
    // keeps the search from finding that newline again.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    s += usage;
    if (f.def != f.value->zeroText()) {
      s += f.value->quoteDefault() ? fmt::format(" (default {})", quote(f.def)) : fmt::format(" (default {})", f.def);
    }
    out += s + "\n";
  }
  return out;
}

}  // namespace kryvane
