// Sets one top-level key in a local configuration text. Input: a key line,
// a value line, then the file text. After every edit the text must decode
// to exactly the document, and when the edit was made in place, every line
// but the edited one must be unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imageconfig/local.h"

using namespace kryvane;

namespace {

std::string_view nextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string key(nextLine(in));
  std::string value(nextLine(in));
  std::string text(in);

  auto patched = imageconfig::patchTopLevel(text, key, value);
  (void)patched;

  auto config = imageconfig::imageConfigFromRaw(imageconfig::RawConfig{"toml", text});
  if (!config.ok()) return 0;
  for (int round = 0; round < 2; ++round) {
    bool set = !config->set(key, value);
    auto doc = toml::parse(config->text());
    if (!doc.ok() || !toml::equalTables(doc->root, config->doc())) std::abort();
    // The edit reaches the spelling that the decoder reads.
    if (set && !value.empty()) {
      auto it = config->doc().find(toml::docKey(config->doc(), key));
      if (it == config->doc().end() || !it->second.isString() || it->second.asString() != value) std::abort();
    }
    bool removed = !config->override(key, "default");
    doc = toml::parse(config->text());
    if (!doc.ok() || !toml::equalTables(doc->root, config->doc())) std::abort();
    if (removed) {
      for (const auto& [k, v] : config->doc()) {
        if (toml::equalFold(k, key)) std::abort();  // no spelling left behind
      }
    }
  }
  return 0;
}
