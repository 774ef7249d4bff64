// The backend's JSON answers as they arrive: the first byte picks the
// record, the rest is the body. Decoding must fail cleanly or give a record
// that encodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/types.h"
#include "imageconfig/records.h"

using namespace kryvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no record to pick, and size - 1 below would wrap around.
  if (size == 0) {
    return 0;
  }
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto j = backend::firstJSONValue(body);
  if (!j.ok()) {
    return 0;
  }
  // The remainder picks the record: a first byte of 7 gives case 2, while 4 and 9 go to default.
  switch (data[0] % 5) {
    case 0: {
      imageconfig::PreregParams p;
      if (j->is_object()) {
        imageconfig::JsonDecodeState st;
        // The decoders return an error that is true on failure, so the negated test means the
        // record was decoded.
        if (!imageconfig::decodeRecordJSON(imageconfig::RecordSchema<imageconfig::PreregParams>::get(), &p, *j, st)) {
          (void)imageconfig::encodeJSON(p);
        }
      }
      break;
    }
    case 1: {
      backend::VMRegistration r;
      // A decoded registration may still lack the key, so it is tested before being dereferenced.
      if (!backend::vmRegistrationFromJSON(*j, r) && r.OwnerPublicKey) {
        (void)trust::rsaPublicKeyToJSON(*r.OwnerPublicKey).dump();
        (void)r.OwnerPublicKey->Unwrap();
      }
      break;
    }
    case 2: {
      backend::ErrorBody b;
      // The replace handler matters here: by default dump throws on strings that are not valid
      // UTF-8.
      if (!backend::errorBodyFromJSON(*j, b)) {
        (void)backend::errorBodyToJSON(b).dump(-1, ' ', false, backend::Json::error_handler_t::replace);
      }
      break;
    }
    case 3: {
      backend::Timestamp t;
      if (!backend::timestampFromJSON(*j, t)) {
        (void)backend::timestampToJSON(t);
      }
      break;
    }
    default: {
      backend::VMAuthenticationSuccess s;
      (void)backend::vmAuthenticationSuccessFromJSON(*j, s);
      // Both decoders get the same value, each with its own fresh record.
      backend::SessionChallenge c;
      (void)backend::sessionChallengeFromJSON(*j, c);
    }
  }
  return 0;
}
