// Applies an amendment list to a local configuration. Input: TOML text, a
// NUL byte, then a JSON preregistration reply, read as the service reads
// replies (size, nesting and UTF-8 limits). A failed amendment must leave
// the document as it was, a successful one must leave a document the
// writer's text gives back; after amending, the text must decode to the
// document. The JSON also goes through the port-set reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/jsonread.h"
#include "imageconfig/amend.h"
#include "imageconfig/local.h"

using namespace kryvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view tomlText = in.substr(0, nul);
  std::string_view json = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  imageconfig::PortSet ports;
  (void)ports.decodeJSON(json);

  if (json.size() > static_cast<size_t>(backend::maxReplyBytes)) return 0;
  auto reply = backend::firstJSONValue(json);
  if (!reply.ok() || !reply->is_object()) return 0;
  imageconfig::PreregParams params;
  imageconfig::JsonDecodeState st;
  if (imageconfig::decodeRecordJSON(imageconfig::RecordSchema<imageconfig::PreregParams>::get(), &params, *reply, st)) {
    return 0;
  }

  auto config = imageconfig::imageConfigFromRaw(imageconfig::RawConfig{"toml", std::string(tomlText)});
  if (!config.ok()) return 0;

  toml::Table doc = config->doc();
  for (const auto& a : params.Amendments) {
    toml::Table before = doc;
    if (imageconfig::amendOne(doc, a)) {
      if (!toml::equalTables(before, doc)) std::abort();
    } else if (auto text = toml::encodeTOML(doc); text.ok() && !toml::sameDoc(*text, doc)) {
      std::abort();
    }
  }

  (void)config->amend(params.Amendments);
  auto decoded = toml::parse(config->text());
  if (!decoded.ok() || !toml::equalTables(decoded->root, config->doc())) std::abort();
  return 0;
}
