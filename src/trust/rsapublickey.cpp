/*
 * Converts RSA public keys between a JSON record of hex strings, an OpenSSL key and a SHA-256
 * fingerprint. Incoming text passes one shared check of sign and digits, which the exponent and
 * modulus parsers both rely on before they compute a value. The modulus is held as a sign and a
 * big-endian magnitude without leading zero bytes, and the fingerprint depends on that form when
 * it tests the first byte. Decoding works on locals and stores both numbers last, so a failure
 * leaves the caller's key as it was.
 */
#include "trust/rsapublickey.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <limits>

#include "base/text.h"

namespace kryvane::trust {

namespace {

constexpr std::string_view kFingerprintPrefix = "da-zav";
constexpr std::string_view kHexDigits = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A negative result marks a character that is not a hex digit; splitSigned rejects the whole
  // text on it, so the parsers can use the value unchecked.
  return -1;
}

// Optional sign and at least one hex digit: the sign and the digits.
bool splitSigned(std::string_view s, bool& negative, std::string_view& digits) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (hexValue(c) < 0) {
      return false;
    }
  }
  digits = s;
  return true;
}

// Accepts exactly the int32_t range: "7fffffff" and "-80000000" pass, "80000000" and "-80000001"
// do not.
std::optional<int64_t> parseExponent(std::string_view s) {
  bool negative = false;
  std::string_view digits;
  if (!splitSigned(s, negative, digits)) {
    return std::nullopt;
  }
  int64_t v = 0;
  for (char c : digits) {
    v = v * 16 + hexValue(c);
    // The magnitude may reach 0x80000000 here because that is valid after a minus sign. Testing
    // after each digit also keeps v far from overflow, however long the text is.
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
      return std::nullopt;
    }
  }
  if (negative) {
    v = -v;
  }
  // Catches the one magnitude the loop lets through for both signs: 0x80000000 without a minus.
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) {
    return std::nullopt;
  }
  return v;
}

std::string exponentHex(int64_t e) {
  std::string out;
  // Negating in unsigned arithmetic is defined for every int64_t, including the minimum, whose
  // positive value does not fit the signed type.
  uint64_t mag = e < 0 ? 0 - static_cast<uint64_t>(e) : static_cast<uint64_t>(e);
  // Digits come out lowest first and go in at the front; testing at the end makes zero print as
  // "0" rather than as nothing.
  do {
    out.insert(out.begin(), kHexDigits[mag & 0xF]);
    mag >>= 4;
  } while (mag != 0);
  if (e < 0) {
    out.insert(out.begin(), '-');
  }
  return out;
}

// Writes the length as four big-endian bytes before the value, so the six-byte prefix text starts
// with 00 00 00 06.
void appendLengthPrefixed(Bytes& out, const Bytes& value) {
  auto n = static_cast<uint32_t>(value.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(n >> shift));
  }
  out.insert(out.end(), value.begin(), value.end());
}

const char* jsonTypeName(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::object: return "object";
    // Null would land here too, but rsaPublicKeyFromJSON handles a null record or member before it
    // asks for a name.
    default: return "number";
  }
}

}  // namespace

std::string BigInt::hex() const {
  std::string out;
  if (negative) {
    out += '-';
  }
  bool leading = true;
  for (uint8_t b : magnitude) {
    for (int shift : {4, 0}) {
      int d = (b >> shift) & 0xF;
      // Skips zeros by digit, not by byte: the single byte 0a prints as "a".
      if (leading && d == 0) {
        continue;
      }
      leading = false;
      out += kHexDigits[static_cast<size_t>(d)];
    }
  }
  // No non-zero digit was seen, so the value is zero and a sign already in out is discarded.
  if (leading) {
    return "0";
  }
  return out;
}

std::optional<BigInt> BigInt::parseHex(std::string_view s) {
  BigInt v;
  std::string_view digits;
  if (!splitSigned(s, v.negative, digits)) {
    return std::nullopt;
  }
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view() : digits.substr(first);
  // Two digits per byte, an odd count puts one digit in the first byte.
  size_t i = 0;
  // For "12345" the first byte becomes 01 and the loop adds 23 and 45. Starting at index 1 leaves
  // an even count, so digits[i + 1] stays in range.
  if (digits.size() % 2 == 1) {
    v.magnitude.push_back(static_cast<uint8_t>(hexValue(digits[0])));
    i = 1;
  }
  for (; i < digits.size(); i += 2) {
    v.magnitude.push_back(static_cast<uint8_t>((hexValue(digits[i]) << 4) | hexValue(digits[i + 1])));
  }
  // "-0" becomes plain zero, which keeps the defaulted comparison true for equal values.
  if (v.magnitude.empty()) {
    v.negative = false;
  }
  return v;
}

// The bytes are read as unsigned, so the result is never negative; input that is empty or all
// zeros gives zero.
BigInt BigInt::fromBytes(const Bytes& bigEndian) {
  BigInt v;
  size_t first = 0;
  while (first < bigEndian.size() && bigEndian[first] == 0) {
    ++first;
  }
  v.magnitude.assign(bigEndian.begin() + static_cast<std::ptrdiff_t>(first), bigEndian.end());
  return v;
}

Result<ossl::Key> RSAPublicKey::Unwrap() const {
  if (!N || N->negative || N->magnitude.empty() || E <= 0) {
    return Error("RSA public key needs a positive modulus and exponent");
  }
  ossl::clearErrors();
  std::unique_ptr<OSSL_PARAM_BLD, ossl::detail::Free<OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  // The builder refers to n and e until OSSL_PARAM_BLD_to_param copies them out, so both must
  // outlive that call.
  std::unique_ptr<BIGNUM, ossl::detail::Free<BN_free>> n(
      BN_bin2bn(N->magnitude.data(), static_cast<int>(N->magnitude.size()), nullptr));
  std::unique_ptr<BIGNUM, ossl::detail::Free<BN_free>> e(BN_new());
  if (!bld || !n || !e || BN_set_word(e.get(), static_cast<BN_ULONG>(E)) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return ossl::sslErrors();
  }
  std::unique_ptr<OSSL_PARAM, ossl::detail::Free<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return ossl::sslErrors();
  }
  // The returned Key takes ownership of the raw pointer that EVP_PKEY_fromdata filled in.
  return ossl::Key(ossl::PKeyPtr(key));
}

Result<std::array<uint8_t, 32>> RSAPublicKey::Fingerprint() const {
  if (!N || N->magnitude.empty()) {
    return Error("fingerprint of an RSA public key without modulus");
  }
  Bytes blob;
  appendLengthPrefixed(blob, Bytes(kFingerprintPrefix.begin(), kFingerprintPrefix.end()));
  // E as an mpint: big-endian, leading zeros dropped unless the next byte
  // has its top bit set.
  Bytes e;
  auto u = static_cast<uint64_t>(E);
  for (int shift = 56; shift >= 0; shift -= 8) {
    e.push_back(static_cast<uint8_t>(u >> shift));
  }
  size_t drop = 0;
  // 65537 shrinks from eight bytes to 01 00 01, while 128 keeps one zero and becomes 00 80. The
  // size test leaves at least one byte when E is 0.
  while (e.size() - drop > 1 && e[drop] == 0 && (e[drop + 1] & 0x80) == 0) {
    ++drop;
  }
  e.erase(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(drop));
  appendLengthPrefixed(blob, e);
  Bytes n;
  // A set top bit would read as a negative mpint, so modulus c5 is hashed as 00 c5. Looking at the
  // first byte is enough because the magnitude has no leading zeros.
  if ((N->magnitude[0] & 0x80) != 0) {
    n.push_back(0);
  }
  n.insert(n.end(), N->magnitude.begin(), N->magnitude.end());
  appendLengthPrefixed(blob, n);
  return ossl::sha256(blob);
}

Result<std::string> RSAPublicKey::FingerprintStr() const {
  Result<std::array<uint8_t, 32>> fp = Fingerprint();
  if (!fp) {
    return fp.error();
  }
  return ossl::base64(*fp);
}

nlohmann::ordered_json rsaPublicKeyToJSON(const RSAPublicKey& key) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so modulus is written before publicExponent.
  j["modulus"] = key.N ? key.N->hex() : std::string("<nil>");
  j["publicExponent"] = exponentHex(key.E);
  return j;
}

// nlohmann's library finds this overload by argument-dependent lookup, which lets a key be
// assigned straight to a JSON value.
void to_json(nlohmann::ordered_json& j, const RSAPublicKey& key) { j = rsaPublicKeyToJSON(key); }

Error rsaPublicKeyFromJSON(const nlohmann::ordered_json& j, RSAPublicKey& into) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_object()) {
    return errorf("json: cannot unmarshal {} into RSAPublicKey", jsonTypeName(j));
  }
  std::string texts[2];
  const char* names[2] = {"modulus", "publicExponent"};
  for (size_t i = 0; i < 2; ++i) {
    // Keys match without regard to case, the last of several winning, as
    // in every other record the backend sends.
    const nlohmann::ordered_json* v = nullptr;
    // The loop runs on after a match, so that a later spelling of the same key replaces an earlier
    // one.
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (equalFoldASCII(it.key(), names[i])) {
        v = &it.value();
      }
    }
    // A missing or null member leaves its text empty, and the parsers below refuse that for want
    // of a digit.
    if (v == nullptr || v->is_null()) {
      continue;
    }
    if (!v->is_string()) {
      return errorf("json: cannot unmarshal {} into RSAPublicKey field {} of type string", jsonTypeName(*v), names[i]);
    }
    texts[i] = v->get<std::string>();
  }
  // The exponent is parsed first, so a record with both members bad reports the exponent.
  std::optional<int64_t> e = parseExponent(texts[1]);
  if (!e) {
    return errorf("kryvane/types: failed to unmarshal RSAPublicKey from JSON: invalid exponent: {}",
                  clipText(texts[1]));
  }
  std::optional<BigInt> n = BigInt::parseHex(texts[0]);
  if (!n) {
    return errorf("kryvane/types: failed to unmarshal RSAPublicKey from JSON: invalid modulus: {}", clipText(texts[0]));
  }
  into.N = std::move(*n);
  into.E = *e;
  return {};
}

Error rsaPublicKeyFromJSON(const nlohmann::ordered_json& j, std::optional<RSAPublicKey>& into) {
  if (j.is_null()) {
    return {};
  }
  // Decodes into a copy, so on failure an absent key stays absent and an existing one keeps its
  // value.
  RSAPublicKey k = into.value_or(RSAPublicKey{});
  if (Error e = rsaPublicKeyFromJSON(j, k)) {
    return e;
  }
  into = std::move(k);
  return {};
}

}  // namespace kryvane::trust
