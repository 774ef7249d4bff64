// Finds key lines in arbitrary text: the first line names the key looked
// for, the rest is the file. A found line must exist in the text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "selfcheck/tomlfile.h"

using namespace kryvane::selfcheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  Segments target = splitKey(in.substr(0, std::min<size_t>(nl, 256)));
  std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  int64_t lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  for (const KeyEq& eq : {KeyEq(equalKeys), KeyEq(equalFoldKeys)}) {
    int64_t n = findKeyLine(text, target, eq);
    if (n < 0 || n > lines) std::abort();
    if (n > 0 && lineText(text, n).empty()) std::abort();  // empty lines are never a key's line
  }
  return 0;
}
