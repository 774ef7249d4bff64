/*
 * Checks the JSON form, the fingerprint and the OpenSSL conversion of RSAPublicKey. Keys are built
 * from hex text through the same parser that decoding uses, so the tests also cover how signs,
 * leading zeros and letter case are normalised. The decode table compares successful results and
 * error texts in one column, and the conversion test compares DER with that of a freshly generated
 * key.
 */
#include "trust/rsapublickey.h"

#include <gtest/gtest.h>

#include "trust/vmkeys.h"

namespace kryvane::trust {
namespace {

using json = nlohmann::ordered_json;

RSAPublicKey key(std::string_view nHex, int64_t e) {
  RSAPublicKey k;
  // Text that does not parse would leave N absent rather than fail here, so callers pass valid
  // hex.
  k.N = BigInt::parseHex(nHex);
  k.E = e;
  return k;
}

TEST(RSAPublicKeyTest, Encode) {
  EXPECT_EQ(rsaPublicKeyToJSON(key("00C5", 65537)).dump(), R"({"modulus":"c5","publicExponent":"10001"})");
  EXPECT_EQ(rsaPublicKeyToJSON(key("-0a", 3)).dump(), R"({"modulus":"-a","publicExponent":"3"})");
  // A negative exponent is still encoded; Unwrap is where the sign gets refused.
  EXPECT_EQ(rsaPublicKeyToJSON(key("0", -5)).dump(), R"({"modulus":"0","publicExponent":"-5"})");
  EXPECT_EQ(rsaPublicKeyToJSON(RSAPublicKey{}).dump(), R"({"modulus":"<nil>","publicExponent":"0"})");
  json j;
  j["key"] = key("1", 1);  // through to_json
  EXPECT_EQ(j.dump(), R"({"key":{"modulus":"1","publicExponent":"1"}})");
}

TEST(RSAPublicKeyTest, Decode) {
  struct Case {
    const char* in;
    std::string want;  // "N/E" in hex or the error text
  };
  const std::string prefix = "kryvane/types: failed to unmarshal RSAPublicKey from JSON: ";
  // The exponent cases sit on both sides of the int32_t limits: 7fffffff and -80000000 decode,
  // 80000000 and -80000001 fail. With "zz" in both members the error names the exponent, since
  // that is parsed first.
  const Case cases[] = {
      {R"({"modulus":"00ff","publicExponent":"3"})", "ff/3"},
      {R"({"modulus":"FF","publicExponent":"+10001","extra":1})", "ff/10001"},
      {R"({"modulus":"-0","publicExponent":"-80000000"})", "0/-80000000"},
      {R"({"modulus":"1","publicExponent":"7fffffff"})", "1/7fffffff"},
      // Keys match without regard to case; the last spelling wins.
      {R"({"Modulus":"ab","PublicExponent":"10001"})", "ab/10001"},
      {R"({"MODULUS":"1","modulus":"cd","publicexponent":"3"})", "cd/3"},
      {R"({"modulus":"1","publicExponent":"80000000"})", prefix + "invalid exponent: 80000000"},
      {R"({"modulus":"1","publicExponent":"100000000"})", prefix + "invalid exponent: 100000000"},
      {R"({"modulus":"1","publicExponent":"-80000001"})", prefix + "invalid exponent: -80000001"},
      {R"({"modulus":"1","publicExponent":"0x3"})", prefix + "invalid exponent: 0x3"},
      {R"({"modulus":"","publicExponent":"3"})", prefix + "invalid modulus: "},
      {R"({"modulus":"12g","publicExponent":"3"})", prefix + "invalid modulus: 12g"},
      {R"({"modulus":"-","publicExponent":"3"})", prefix + "invalid modulus: -"},
      {R"({"modulus":"zz","publicExponent":"zz"})", prefix + "invalid exponent: zz"},
      {R"({})", prefix + "invalid exponent: "},
      {R"({"publicExponent":"3"})", prefix + "invalid modulus: "},
      {R"("text")", "json: cannot unmarshal string into RSAPublicKey"},
      {R"([1])", "json: cannot unmarshal array into RSAPublicKey"},
      {R"({"modulus":255,"publicExponent":"3"})",
       "json: cannot unmarshal number into RSAPublicKey field modulus of type string"},
  };
  for (const Case& c : cases) {
    // Starts from a recognisable key rather than an empty one, so a partial write by a failed
    // decode would show in the comparison below.
    RSAPublicKey k = key("abcd", 17);
    Error e = rsaPublicKeyFromJSON(json::parse(c.in), k);
    if (e) {
      EXPECT_EQ(e.text(), c.want) << c.in;
      EXPECT_EQ(k, key("abcd", 17)) << "a failed decode changes nothing: " << c.in;
    } else {
      // The exponent is read back through the encoder, so both halves are compared as normalised
      // hex: "00ff" is expected as "ff" and "+10001" as "10001".
      EXPECT_EQ(k.N->hex() + "/" + rsaPublicKeyToJSON(k)["publicExponent"].get<std::string>(), c.want) << c.in;
    }
  }
}

TEST(RSAPublicKeyTest, NullLeavesAbsent) {
  std::optional<RSAPublicKey> k;
  // Null is a success that leaves the optional empty; the second call then shows that a real
  // record fills the same optional.
  EXPECT_TRUE(rsaPublicKeyFromJSON(json(nullptr), k).isNil());
  EXPECT_FALSE(k.has_value());
  EXPECT_TRUE(rsaPublicKeyFromJSON(json::parse(R"({"modulus":"ff","publicExponent":"3"})"), k).isNil());
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->E, 3);
}

TEST(RSAPublicKeyTest, Fingerprint) {
  // Expected values computed independently (SHA-256 of the SSH-style blob).
  EXPECT_EQ(key("c5", 65537).FingerprintStr().valueOr("error"), "k2Kz5fb4SvUJM0NXuuOyHW7oLSqJNLvyaLp/o1ZBq/0=");
  // Covers the zero byte on the exponent: 128 is hashed as 00 80 while 1234 goes in as it is. The
  // case above is the reverse, with c5 taking the zero byte and 65537 none.
  EXPECT_EQ(key("1234", 128).FingerprintStr().valueOr("error"), "Nor2sL6tynVGv8hF0VP6t2P7J+LzKE+0gELVd449+Cs=");
  EXPECT_FALSE(RSAPublicKey{}.Fingerprint());
  // Zero parses to an empty magnitude, so it is refused just like an absent modulus.
  EXPECT_FALSE(key("0", 3).Fingerprint());
}

TEST(RSAPublicKeyTest, UnwrapRoundTrip) {
  Result<VMKeys> keys = generateVMKeys();
  ASSERT_TRUE(keys) << keys.error();
  Result<ossl::Key> k = keys->publicKey.Unwrap();
  ASSERT_TRUE(k) << k.error();
  Result<Bytes> der = ossl::MarshalPKIXPublicKeyDER(*k);
  ASSERT_TRUE(der) << der.error();
  // Equal DER means that both the modulus and the exponent came through the conversion unchanged.
  EXPECT_EQ(*der, keys->key.PublicDER);
  EXPECT_FALSE(RSAPublicKey{}.Unwrap());
  // A negative modulus parses and can be encoded, but cannot become an OpenSSL key.
  EXPECT_FALSE(key("-ff", 3).Unwrap());
}

}  // namespace
}  // namespace kryvane::trust
