/*
 * Checks the backend's JSON records by feeding literal JSON to the decoders, comparing the filled
 * fields, and comparing the encoders' output with exact text, so member order counts too. The
 * decoders return an Error that tests as true on failure, hence ASSERT_FALSE for a good decode and
 * EXPECT_TRUE for a bad one. Each decode of a whole record starts from a fresh one, so no value
 * can leak in from an earlier case.
 */
#include "backend/types.h"

#include <gtest/gtest.h>

namespace kryvane::backend {
namespace {

Json parse(const std::string& s) { return Json::parse(s); }

// Text after the first complete value is ignored, but an empty text, a value cut off midway and a
// text that starts with no value all fail.
TEST(FirstJSONValue, ReadsOnlyTheFirstValue) {
  auto r = firstJSONValue(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["a"], 1);
  EXPECT_FALSE(firstJSONValue("").ok());
  EXPECT_FALSE(firstJSONValue("{\"a\":").ok());
  EXPECT_FALSE(firstJSONValue("garbage").ok());
}

TEST(Timestamp, DecodesAndEncodes) {
  Timestamp t;
  ASSERT_FALSE(timestampFromJSON(parse("1700000000123"), t));
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  EXPECT_EQ(timestampToJSON(t).dump(), "1700000000123");

  // An offset is taken off to reach UTC: 23:13:20.5+01:00 is 22:13:20.5Z, hence 1700000000500. The
  // text one second before the epoch gives -1000, so negative counts must work as well.
  struct Case {
    std::string json;
    int64_t millis;
  } texts[] = {
      {R"("2023-11-14T22:13:20.123Z")", 1700000000123},
      {R"("2023-11-14T22:13:20Z")", 1700000000000},
      {R"("2023-11-14T23:13:20.5+01:00")", 1700000000500},
      {R"("1969-12-31T23:59:59Z")", -1000},
  };
  for (const auto& c : texts) {
    Timestamp x;
    ASSERT_FALSE(timestampFromJSON(parse(c.json), x)) << c.json;
    EXPECT_EQ(x.UnixMilli(), c.millis) << c.json;
  }
  // The error text depends on the JSON kind: a boolean or an object is quoted as an invalid
  // timestamp, while a fractional number fails as an integer parse.
  struct Bad {
    std::string json;
    std::string text;
  } bad[] = {
      {"true", "kryvane: invalid timestamp: true"},
      {"{}", "kryvane: invalid timestamp: {}"},
      {"1.5", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
  };
  for (const auto& b : bad) {
    Timestamp x;
    Error e = timestampFromJSON(parse(b.json), x);
    EXPECT_EQ(e.text(), b.text) << b.json;
  }
  // The extremes of the millisecond count stay exact.
  for (int64_t ms : {INT64_MAX, INT64_MIN, int64_t{-1}, int64_t{666666666666666}}) {
    // Nanos is never negative, so -1 ms has to be held as Seconds -1 and Nanos 999000000 and still
    // come back as -1.
    Timestamp e;
    ASSERT_FALSE(timestampFromJSON(Json(ms), e));
    EXPECT_EQ(e.UnixMilli(), ms);
    (void)e.Time();
  }
  Timestamp x;
  // February 30 has the right shape but is no real day, so matching the digits alone is not enough
  // to accept a text.
  EXPECT_TRUE(timestampFromJSON(parse(R"("2023-02-30T00:00:00Z")"), x));
  EXPECT_TRUE(timestampFromJSON(parse(R"("yesterday")"), x));
}

TEST(ErrorBody, RoundTripsAndLeavesOutEmptyMembers) {
  ErrorBody b;
  ASSERT_FALSE(
      errorBodyFromJSON(parse(R"({"error":"E","Message":"M","details":{"k":1},"cause":{"error":"inner","message":"m2"},
                "stack":[{"class":"C","method":"run","file":"f.java","line":7}],"extra":true})"),
                        b));
  EXPECT_EQ(b.Error, "E");
  EXPECT_EQ(b.Message, "M");  // keys match without regard to case
  ASSERT_TRUE(b.Cause);
  EXPECT_EQ(b.Cause->Error, "inner");
  ASSERT_EQ(b.Stack.size(), 1u);
  EXPECT_EQ(b.Stack[0].Line, 7);
  // An empty details object, a null cause and an empty stack each drop their key, which leaves
  // just the two text members.
  EXPECT_EQ(errorBodyToJSON(ErrorBody{"E", "M", Json::object(), nullptr, {}}).dump(), R"({"error":"E","message":"M"})");
  ErrorBody wrongKind;
  EXPECT_TRUE(errorBodyFromJSON(parse(R"({"message":5})"), wrongKind));
}

TEST(VMRegistration, Decoding) {
  VMRegistration r;
  ASSERT_FALSE(vmRegistrationFromJSON(parse(R"({"ownerType":"user","ownerID":"o1",
      "ownerPublicKey":{"modulus":"00ff","publicExponent":"3"},
      "userExtraInfo":{"accountName":"acct","fullName":"Full Name"},
      "vmConfigID":"cfg","VMNAME":"name","unknown":[1,2]})"),
                                      r));
  EXPECT_EQ(r.OwnerID, "o1");
  EXPECT_EQ(r.VMName, "name");
  EXPECT_EQ(r.UserExtraInfo.FullName, "Full Name");
  ASSERT_TRUE(r.OwnerPublicKey.has_value());
  EXPECT_EQ(r.OwnerPublicKey->E, 3);
  // The leading zero byte of modulus 00ff is gone in the printed key, because the number is shown
  // and not its original digits.
  EXPECT_EQ(fmt::format("{}", r), "{user o1 &{ff 3} {acct Full Name} cfg name}");

  VMRegistration nullKey;
  ASSERT_FALSE(vmRegistrationFromJSON(parse(R"({"ownerID":"o1","ownerPublicKey":null})"), nullKey));
  EXPECT_FALSE(nullKey.OwnerPublicKey.has_value());

  VMRegistration badExp;
  // The exponent's parse error must come out through the enclosing record with its own text
  // unchanged.
  Error e = vmRegistrationFromJSON(parse(R"({"ownerPublicKey":{"modulus":"00ff","publicExponent":"xyz"}})"), badExp);
  EXPECT_EQ(e.text(), "kryvane/types: failed to unmarshal RSAPublicKey from JSON: invalid exponent: xyz");

  VMRegistration notObject;
  EXPECT_TRUE(vmRegistrationFromJSON(parse("[1]"), notObject));
}

TEST(VMRegistrationRequest, Encoding) {
  VMRegistrationRequest req;
  req.ID = "U";
  req.PublicKey = trust::RSAPublicKey{trust::BigInt::fromBytes({0x00, 0xc3}), 65537};
  req.IP = IPAddr::parse("192.168.1.20");
  req.ProtocolVer = 1;
  req.StubVersion = "1.2.3";
  // The exponent is written in hexadecimal, so 65537 appears as 10001, and the modulus loses its
  // leading zero byte.
  EXPECT_EQ(
      vmRegistrationRequestToJSON(req).dump(),
      R"({"id":"U","pubkey":{"modulus":"c3","publicExponent":"10001"},"ip":"192.168.1.20","protocolVer":1,"stubVersion":"1.2.3"})");
  req.StubVersion.clear();
  req.PublicKey.reset();
  req.IP.reset();
  // Absent members differ on the wire: a missing key is null, a missing address is an empty
  // string, and an empty stub version has no member at all.
  EXPECT_EQ(vmRegistrationRequestToJSON(req).dump(), R"({"id":"U","pubkey":null,"ip":"","protocolVer":1})");
}

TEST(Sessions, ChallengeAndSessionRecords) {
  SessionChallenge c;
  ASSERT_FALSE(sessionChallengeFromJSON(
      parse(R"({"challID":"c1","serverToken":"AAAA","extraFactors":2,"supportedFactors":[{"id":"totp","url":"/x"}]})"),
      c));
  EXPECT_EQ(c.ExtraFactors, 2);
  ASSERT_EQ(c.SupportedFactors.size(), 1u);
  SessionInfo s;
  ASSERT_FALSE(sessionInfoFromJSON(parse(R"({"id":"s1","expires":1700000000123,"projects":["p"]})"), s));
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Expires.UnixMilli(), 1700000000123);
  SessionChallengeResponse r{"c", "s", "ct", "sig", 32, std::nullopt};
  EXPECT_EQ(sessionChallengeResponseToJSON(r).dump(),
            R"({"challID":"c","serverToken":"s","clientToken":"ct","signature":"sig","saltLen":32,"mfaTokens":null})");
}

}  // namespace
}  // namespace kryvane::backend
