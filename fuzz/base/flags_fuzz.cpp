// Command lines for the flag set: the input split at zero bytes into
// arguments. Whatever they hold, parsing ends with a value or an error, and
// what it leaves is the tail of the arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::string dir;
  std::string log;
  bool json = false;
  std::string other;
  kryvane::FlagSet set("fuzz");
  set.String(&dir, "configdir", "/opt/kryvane", "directory");
  set.String(&log, "log", "", "log file");
  set.Bool(&json, "json", false, "JSON");
  set.Var(kryvane::FlagSet::Value{[&](std::string_view s) -> kryvane::Error {
                                    if (s.empty()) {
                                      return kryvane::Error("empty");
                                    }
                                    other = std::string(s);
                                    return {};
                                  },
                                  "value", "", ""},
          "other", "another kind");
  kryvane::Error err = set.parse(args);
  if (!err) {
    const auto& rest = set.args();
    if (rest.size() > args.size() ||
        !std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size()))) {
      std::abort();
    }
  }
  if (set.usage().empty()) {
    std::abort();
  }
  return 0;
}
