// Arbitrary bytes as controller.toml: read, decoded and diagnosed as the
// check command does it, and every finding rendered. A failure is exactly
// one "config.parse" finding; nothing may crash or hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imageconfig/records.h"
#include "platform/files.h"
#include "selfcheck/render.h"
#include "selfcheck/tomlfile.h"

using namespace kryvane;
using namespace kryvane::selfcheck;

namespace {

const std::string& scratchPath() {
  static const std::string p = [] {
    const char* dir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kryvane-fuzz-selfcheck-" +
           std::to_string(reinterpret_cast<uintptr_t>(&scratchPath)) + ".toml";
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    auto w = platform::openFileWriter(scratchPath(), platform::OpenMode::Truncate);
    if (!w.ok() || (*w)->write(text)) std::abort();
  }
  imageconfig::ImageConfig cfg;
  TOMLFile f = DecodeTOMLFile(scratchPath(), cfg);
  auto results =
      CheckTOML(f, imageconfig::RecordSchema<imageconfig::ImageConfig>::get(), {{"debug.oldFlag", "no longer read"}});
  if (results.empty()) std::abort();
  if (f.Err && (results.size() != 1 || results[0].ID != "config.parse" || results[0].Status != "fail")) std::abort();
  Report r;
  for (auto& res : results) {
    if (res.Line < 0) std::abort();
    r.add(res);
  }
  (void)textForm(r, true, true);
  (void)jsonForm(r);
  // The fuzzer may end after any input: nothing is left behind.
  std::remove(scratchPath().c_str());
  return 0;
}
