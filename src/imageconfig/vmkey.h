// VMKey: the VM's RSA key pair as handed to the controller. The private key
// is an encrypted PEM block; Password decrypts it.
#pragma once

#include "base/bytes.h"

namespace kryvane::imageconfig {

struct VMKey {
  Bytes EncryptedPEM;  // JSON/TOML key pemKey
  Bytes PublicDER;     // publicDER
  Bytes Password;      // password
};

}  // namespace kryvane::imageconfig
