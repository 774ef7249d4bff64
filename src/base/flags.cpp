/*
 * Turns command-line arguments into writes through pointers the caller registered. Each definition
 * stores a setter next to its name and default text; parse looks the name up, hands the value to
 * the setter and leaves the remaining arguments for args(). The same records feed usage. Targets
 * receive their defaults at definition and are overwritten during parsing, so they must outlive
 * any parse call.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/result.h"
#include "base/text.h"

namespace kryvane {

namespace {

// Matches these exact spellings only, so "yes", "tRUE" and an empty text are errors.
Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      return false;
    }
  }
  return Error("parse error");
}

}  // namespace

const Error& errHelp() {
  static const Error e = Error::sentinel("flag: help requested");
  return e;
}

void FlagSet::add(Flag f) {
  // A second definition of a name replaces the first: definitions are the
  // program's own, so this is a programming slip, not input.
  flags_.erase(std::remove_if(flags_.begin(), flags_.end(), [&](const Flag& g) { return g.name == f.name; }),
               flags_.end());
  flags_.push_back(std::move(f));
}

void FlagSet::String(std::string* target, std::string name, std::string defaultValue, std::string usage) {
  *target = defaultValue;
  // The default is copied to the target first, since it is moved into the record here. The empty
  // last field is the zero text, so an empty default is not shown in usage.
  Value v{[target](std::string_view s) {
            *target = std::string(s);
            return Error();
          },
          "string", std::move(defaultValue), ""};
  add(Flag{std::move(name), std::move(usage), Kind::String, std::move(v)});
}

void FlagSet::Bool(bool* target, std::string name, bool defaultValue, std::string usage) {
  *target = defaultValue;
  // A value that fails to parse leaves the target as it was.
  Value v{[target](std::string_view s) -> Error {
            Result<bool> b = parseBool(s);
            if (!b.ok()) {
              return b.error();
            }
            *target = *b;
            return {};
          },
          "", defaultValue ? "true" : "false", "false"};
  add(Flag{std::move(name), std::move(usage), Kind::Bool, std::move(v)});
}

void FlagSet::Var(Value value, std::string name, std::string usage) {
  add(Flag{std::move(name), std::move(usage), Kind::Other, std::move(value)});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

// Flags take effect one by one, so after an error those before it have already written their
// targets, while args() is empty. A flag given twice keeps the last value.
Error FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& a = args[i];
    // The size test catches "" and "-", and makes reading a[1] below valid.
    if (a.size() < 2 || a[0] != '-') {
      break;  // the first non-flag ends the flags
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;  // "--" ends the flags and is dropped
      break;
    }
    std::string_view name = std::string_view(a).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return errorf("bad flag syntax: {}", a);
    }
    ++i;
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-configdir=a=b" gives the value "a=b", and "-configdir=" gives
    // an empty value, which differs from none.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // Reached only when the lookup fails, so a program may define -h for itself. The value is
      // already cut off, so "--help=x" asks for help too.
      if (name == "h" || name == "help") {
        return errHelp();
      }
      return errorf("flag provided but not defined: -{}", name);
    }
    if (f->kind == Kind::Bool) {
      // A true result means failure, as the setter returns an Error. A bare flag counts as "true"
      // and leaves the next argument alone.
      if (f->value.set(value.value_or("true"))) {
        return errorf("invalid boolean value {} for -{}: parse error", quote(value.value_or("")), name);
      }
      continue;
    }
    if (!value) {
      if (i >= args.size()) {
        return errorf("flag needs an argument: -{}", name);
      }
      // Takes the next argument even if it starts with a dash: "-configdir -json" sets the text to
      // "-json".
      value = args[i++];
    }
    if (f->value.set(*value)) {
      return errorf("invalid value {} for flag -{}: parse error", quote(*value), name);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) {
    sorted.push_back(&f);
  }
  // Sorts pointers, so the definitions keep their own order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Flag* f : sorted) {
    std::string entry = "  -" + f->name;
    if (!f->value.typeName.empty()) {
      entry += " " + f->value.typeName;
    }
    // The entry so far includes two blanks and the dash: "  -t" has 4 characters and stays on the
    // line, "  -check" has 8 and breaks it.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      entry += c;
      if (c == '\n') {
        entry += "    \t";
      }
    }
    // A default of "5" with zero text "0" is shown; a bool default of "false" equals its zero text
    // and is left out.
    if (f->value.defaultText != f->value.zeroText) {
      entry += f->kind == Kind::String ? fmt::format(" (default {})", quote(f->value.defaultText))
                                       : fmt::format(" (default {})", f->value.defaultText);
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace kryvane
