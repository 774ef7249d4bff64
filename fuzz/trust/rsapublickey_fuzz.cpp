// Fuzzes the RSAPublicKey wire form: decoding arbitrary JSON, and encoding
// again whatever decoded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "trust/rsapublickey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) {
    return 0;
  }
  kryvane::trust::RSAPublicKey key;
  if (kryvane::trust::rsaPublicKeyFromJSON(j, key).isNil() && key.N) {
    // What decodes encodes again and decodes to the same record.
    kryvane::trust::RSAPublicKey again;
    if (!kryvane::trust::rsaPublicKeyFromJSON(kryvane::trust::rsaPublicKeyToJSON(key), again).isNil() ||
        !(again == key)) {
      __builtin_trap();
    }
    (void)key.FingerprintStr();
  }
  return 0;
}
