#include "support/scopedenv.h"

#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "platform/buildtarget.h"
#include "platform/environ.h"

namespace kryvane::testsupport {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return platform::builtForWindows ? equalFoldASCII(a, b) : a == b;
}

}  // namespace

// Read from the platform's list rather than std::getenv: it gives Windows
// values as UTF-8, as setEnv takes them.
std::optional<std::string> lookupEnv(const std::string& name) {
  for (const std::string& entry : platform::environment()) {
    // Windows lists per-drive folders as "=C:=C:\...": the search for '='
    // starts after the first letter.
    size_t eq = entry.find('=', 1);
    if (eq != std::string::npos && sameName(std::string_view(entry).substr(0, eq), name)) {
      return entry.substr(eq + 1);
    }
  }
  return std::nullopt;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) { change(name, value); }

ScopedEnv::ScopedEnv(std::initializer_list<Change> changes) {
  for (const auto& [name, value] : changes) change(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      platform::setEnv(name, *value);
    } else {
      platform::unsetEnv(name);
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  platform::setEnv(name, value);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  platform::unsetEnv(name);
}

void ScopedEnv::change(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    set(name, *value);
  } else {
    unset(name);
  }
}

void ScopedEnv::remember(const std::string& name) {
  bool known = std::ranges::any_of(saved_, [&](const Change& c) { return sameName(c.first, name); });
  if (!known) saved_.emplace_back(name, lookupEnv(name));
}

}  // namespace kryvane::testsupport
