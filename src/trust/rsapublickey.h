// RSAPublicKey: the backend's record of an RSA public key, with its JSON
// wire form {"modulus": "<hex>", "publicExponent": "<hex>"} and its
// fingerprint.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "trust/openssl/ossl.h"

namespace kryvane::trust {

// An integer of any size: sign and big-endian magnitude without leading
// zero bytes (zero has an empty magnitude and is never negative).
struct BigInt {
  bool negative = false;
  Bytes magnitude;

  // Lower-case hexadecimal, no prefix, no leading zeros, "-" when negative.
  [[nodiscard]] std::string hex() const;
  // Optional sign, then hexadecimal digits of either case; nullopt otherwise.
  static std::optional<BigInt> parseHex(std::string_view s);
  static BigInt fromBytes(const Bytes& bigEndian);
  friend bool operator==(const BigInt&, const BigInt&) = default;
};

struct RSAPublicKey {
  std::optional<BigInt> N;  // the modulus; absent in an empty record
  int64_t E = 0;            // the public exponent

  // The OpenSSL public key with the same N and E.
  [[nodiscard]] Result<ossl::Key> Unwrap() const;
  // SHA-256 over the SSH-style blob (string "da-zav", mpint E, mpint N).
  // Defined only for a non-zero N.
  [[nodiscard]] Result<std::array<uint8_t, 32>> Fingerprint() const;
  // Standard base64 (with padding) of Fingerprint.
  [[nodiscard]] Result<std::string> FingerprintStr() const;

  friend bool operator==(const RSAPublicKey&, const RSAPublicKey&) = default;
};

// The wire form; an absent modulus is written as "<nil>".
nlohmann::ordered_json rsaPublicKeyToJSON(const RSAPublicKey& key);

// Decodes the wire form into `into`. A JSON null changes nothing (the key
// stays as it was, absent for a fresh optional); a value that is not an
// object, or a member that is not a string, fails with the reader's error;
// an invalid exponent or modulus fails and leaves `into` unchanged.
Error rsaPublicKeyFromJSON(const nlohmann::ordered_json& j, RSAPublicKey& into);
Error rsaPublicKeyFromJSON(const nlohmann::ordered_json& j, std::optional<RSAPublicKey>& into);

void to_json(nlohmann::ordered_json& j, const RSAPublicKey& key);

}  // namespace kryvane::trust
