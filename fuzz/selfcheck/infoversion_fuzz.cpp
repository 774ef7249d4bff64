// Arbitrary "GET /info" bodies: a version is found or a reason is given,
// and whatever is found parses or fails cleanly as a dotted version.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "selfcheck/version.h"

using namespace kryvane::selfcheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto v = ParseInfoVersion(body);
  if (v.ok()) {
    if (v->empty()) std::abort();
    auto parsed = ParseVersion(*v);
    if (parsed.ok() && parsed->Compare(*parsed) != 0) std::abort();
  } else if (v.error().text().empty()) {
    std::abort();
  }
  auto direct = ParseVersion(body);
  if (direct.ok() && (direct->Major < 0 || direct->Minor < 0 || direct->Patch < 0)) std::abort();
  return 0;
}
