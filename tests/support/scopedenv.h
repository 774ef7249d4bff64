// Variables of this process's environment changed for a scope: each name
// gets back the value it had (or its absence) when the object goes, so a
// test leaves the environment as it found it even when an assertion ends
// it early. Like platform::setEnv, not for use while other threads read
// the environment.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kryvane::testsupport {

// The variable's value, or nullopt when it is not set. Names are compared
// as the system does: without regard to case on Windows.
std::optional<std::string> lookupEnv(const std::string& name);

class ScopedEnv {
 public:
  // A value of nullopt removes the variable.
  using Change = std::pair<std::string, std::optional<std::string>>;

  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ScopedEnv(std::initializer_list<Change> changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Further changes within the scope; a name's first change records the
  // value to put back.
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void change(const std::string& name, const std::optional<std::string>& value);
  void remember(const std::string& name);

  std::vector<Change> saved_;
};

}  // namespace kryvane::testsupport
