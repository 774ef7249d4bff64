// FlagSet: command-line flags of the single-dash kind, read the way the
// program's administrators know them from the service's start parameters
// and the check command.
//
// A flag is its name after one or two dashes ("-log", "--log"). A value
// follows after "=" ("-log=x") or, for flags that are not bool, as the next
// argument ("-log x"); a bool flag takes no value, or "=true"/"=false" (also
// 1, 0, t, f, T, F, TRUE, FALSE, True, False). Parsing stops at the first
// argument that is not a flag (a lone "-" is not one) and after a "--",
// which is consumed; what is left is args(). "-h" and "-help", unless
// defined, ask for help: parse returns errHelp().
//
// The set prints nothing: the caller shows the error and usage() where its
// messages go (standard error, the event log).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kryvane {

// "flag: help requested"; parse returns it (compare with is()).
const Error& errHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // A text flag; *target is set to `defaultValue` now.
  void String(std::string* target, std::string name, std::string defaultValue, std::string usage);
  // A bool flag; *target is set to `defaultValue` now.
  void Bool(bool* target, std::string name, bool defaultValue, std::string usage);

  // A flag of any other kind. `set` parses a value (its error text is
  // reported as "parse error"); `typeName` is shown in usage() ("duration");
  // `defaultText` is the default as the value writes it, shown unless it
  // equals `zeroText`. The caller has already put the default in place.
  struct Value {
    std::function<Error(std::string_view)> set;
    std::string typeName;
    std::string defaultText;
    std::string zeroText;
  };
  void Var(Value value, std::string name, std::string usage);

  // Parses `args` (without the program name). The first problem ends it:
  //   "flag provided but not defined: -NAME", "flag needs an argument: -NAME",
  //   "bad flag syntax: ARG", "invalid boolean value %q for -NAME: parse error",
  //   "invalid value %q for flag -NAME: parse error", or errHelp().
  Error parse(const std::vector<std::string>& args);

  // The arguments after the flags.
  [[nodiscard]] const std::vector<std::string>& args() const { return rest_; }

  // "Usage of NAME:\n" and one entry per flag, sorted by name: "  -name",
  // then " type" for a non-bool flag; the usage text after a tab when that
  // much is at most four characters, else on the next line after four
  // blanks and a tab; then " (default ...)" unless the default is the zero
  // value (text defaults quoted).
  [[nodiscard]] std::string usage() const;

 private:
  enum class Kind { String, Bool, Other };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    Value value;
  };
  const Flag* find(std::string_view name) const;
  void add(Flag f);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace kryvane
