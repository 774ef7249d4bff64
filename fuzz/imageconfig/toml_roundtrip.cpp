// Decodes TOML text; whatever decodes must encode, and the encoding must
// decode back to the same document and be a fixed point of the writer.
// The text is also decoded into the configuration records with metadata.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imageconfig/records.h"
#include "imageconfig/toml/document.h"

using namespace kryvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = toml::parse(text);
  imageconfig::ImageConfig config;
  imageconfig::DecodeMeta meta;
  (void)imageconfig::decodeTOML(text, config, &meta);
  if (!doc.ok()) return 0;
  if (meta.keys.size() != doc->keys.size()) std::abort();

  auto encoded = toml::encodeTOML(doc->root);
  if (!encoded.ok()) std::abort();
  auto back = toml::parse(*encoded);
  if (!back.ok()) std::abort();
  if (!toml::equalTables(back->root, doc->root)) std::abort();
  auto again = toml::encodeTOML(back->root);
  if (!again.ok() || *again != *encoded) std::abort();

  // The decoded record encodes and decodes again.
  auto recordText = toml::encodeTOML(imageconfig::toTOMLDocument(config));
  if (!recordText.ok()) std::abort();
  imageconfig::ImageConfig again2;
  (void)imageconfig::decodeTOML(*recordText, again2);
  (void)imageconfig::encodeJSON(config);
  return 0;
}
