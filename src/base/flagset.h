// A command-line flag set of the single-dash kind: "-name", "--name",
// "-name=value", "-name value" (not for bool flags), bool flags as "-name",
// "-name=true" or "-name=false"; parsing stops at the first argument that
// is not a flag or after "--". "-h" and "-help" ask for help unless the set
// defines them. Errors and the usage text read as the flag package of the
// Go tools prints them, which the administrators' scripts already know.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kryvane {

// A flag's value: set from a text, shown as a text.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Nil, or why the text is not a value ("parse error").
  virtual Error set(std::string_view text) = 0;
  [[nodiscard]] virtual std::string text() const = 0;
  // The value type in the usage text ("string", "duration"); "" for bool.
  [[nodiscard]] virtual std::string typeName() const = 0;
  [[nodiscard]] virtual bool isBool() const { return false; }
  // The text of the type's zero value: defaults equal to it are not shown.
  [[nodiscard]] virtual std::string zeroText() const = 0;
  // Whether the default is shown quoted.
  [[nodiscard]] virtual bool quoteDefault() const { return false; }
};

// A bool value kept in `v`, for flags that share one value under two names.
std::shared_ptr<FlagValue> boolValue(std::shared_ptr<bool> v);

// "flag: help requested"; test with is().
const Error& errHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a flag; the value's text at this moment is its default. Several
  // names may share one value.
  void var(std::shared_ptr<FlagValue> value, const std::string& name, const std::string& usage);
  std::shared_ptr<bool> boolFlag(const std::string& name, bool def, const std::string& usage);
  std::shared_ptr<std::string> stringFlag(const std::string& name, const std::string& def, const std::string& usage);

  // Parses the arguments. On errHelp or another error the error and the
  // usage text (only the usage for help) are in output().
  Error parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  [[nodiscard]] const std::vector<std::string>& args() const { return rest_; }
  // Whether the flag was set on the command line.
  [[nodiscard]] bool isSet(const std::string& name) const { return set_.count(name) > 0; }

  // "Usage of NAME:\n" and one entry per flag, sorted by name.
  [[nodiscard]] std::string usage() const;
  // What parse() wrote: the error line and the usage text.
  [[nodiscard]] const std::string& output() const { return output_; }

 private:
  struct Flag {
    std::shared_ptr<FlagValue> value;
    std::string usage;
    std::string def;
  };
  // Parses one argument; false when the flags end.
  bool parseOne(size_t& i, const std::vector<std::string>& args, Error& err);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
  std::string output_;
};

}  // namespace kryvane
