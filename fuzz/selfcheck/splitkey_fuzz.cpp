// Splits arbitrary key texts: there is one more segment than dots outside
// quotes, and no segment holds a double quote.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "selfcheck/tomlfile.h"

using namespace kryvane::selfcheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view key(reinterpret_cast<const char*>(data), size);
  Segments segs = splitKey(key);
  size_t dots = 0;
  bool quoted = false;
  for (char c : key) {
    if (c == '"') quoted = !quoted;
    if (c == '.' && !quoted) ++dots;
  }
  if (segs.size() != dots + 1) std::abort();
  for (const auto& s : segs) {
    if (s.find('"') != std::string::npos) std::abort();
  }
  if (!equalFoldKeys(segs, segs) || !equalKeys(segs, segs)) std::abort();
  return 0;
}
