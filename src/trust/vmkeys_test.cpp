#include "trust/vmkeys.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <regex>

#include "trust/testing/testpki.h"

namespace kryvane::trust {
namespace {

TEST(GenerateVMKeysTest, FreshKeysThatOpenWithTheirPassword) {
  Result<VMKeys> a = generateVMKeys();
  Result<VMKeys> b = generateVMKeys();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->key.EncryptedPEM, b->key.EncryptedPEM);
  EXPECT_NE(a->key.Password, b->key.Password);
  EXPECT_NE(a->key.PublicDER, b->key.PublicDER);

  for (const VMKeys* k : {&*a, &*b}) {
    std::string pw = toString(k->key.Password);
    ASSERT_EQ(pw.size(), 44u);
    EXPECT_EQ(pw.find('='), 43u);
    EXPECT_TRUE(std::regex_match(pw, std::regex("^[A-Za-z0-9+/]{43}=$"))) << pw;

    std::string pem = toString(k->key.EncryptedPEM);
    EXPECT_TRUE(pem.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n")) << pem;
    ossl::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl::PKeyPtr opened(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, pw.data()));
    ASSERT_TRUE(opened) << "the password opens the key";
    EXPECT_EQ(EVP_PKEY_get_base_id(opened.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(opened.get()), 2048);
    Result<Bytes> der = ossl::MarshalPKIXPublicKeyDER(ossl::Key(std::move(opened)));
    ASSERT_TRUE(der);
    EXPECT_EQ(*der, k->key.PublicDER);

    // A wrong password does not open it.
    std::string wrong = pw;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    ossl::BIOPtr bio2(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EXPECT_EQ(PEM_read_bio_PrivateKey(bio2.get(), nullptr, nullptr, wrong.data()), nullptr);
    ossl::clearErrors();

    EXPECT_EQ(k->publicKey.E, 65537);
    EXPECT_EQ(rsaPublicKeyToJSON(k->publicKey)["publicExponent"], "10001");
    ASSERT_TRUE(k->publicKey.N);
    EXPECT_EQ(k->publicKey.N->magnitude.size(), 256u);
  }
}

TEST(GenerateVMKeysTest, AStopCutsTheGenerationShort) {
  auto stopped = withCancel(Context::background());
  stopped.cancel();
  auto keys = generateVMKeys(stopped.ctx);
  ASSERT_FALSE(keys.ok());
  EXPECT_TRUE(keys.error().isStop()) << keys.error();

  // A stop while primes are searched ends the search.
  auto later = withTimeout(Context::background(), std::chrono::milliseconds(5));
  auto r = generateVMKeys(later.ctx);
  if (!r.ok()) {
    EXPECT_TRUE(r.error().isStop()) << r.error();
  }
}

TEST(RSAPublicFromDERTest, Errors) {
  Error garbage = RSAPublicFromDER(toBytes("not DER")).error();
  EXPECT_TRUE(garbage.text().starts_with("failed to parse public key DER bytes: SSL errors: ")) << garbage;
  Error empty = RSAPublicFromDER({}).error();
  EXPECT_TRUE(empty.text().starts_with("failed to parse public key DER bytes: ")) << empty;

  ossl::Key ec(testing::newECKey());
  Result<Bytes> ecDER = ossl::MarshalPKIXPublicKeyDER(ec);
  ASSERT_TRUE(ecDER);
  EXPECT_EQ(RSAPublicFromDER(*ecDER).error().text(), "non-RSA public key decoded from DER");

  ossl::Key rsa(testing::newRSAKey(1024));
  Result<Bytes> der = ossl::MarshalPKIXPublicKeyDER(rsa);
  ASSERT_TRUE(der);
  der->push_back(0);
  EXPECT_EQ(RSAPublicFromDER(*der).error().text(),
            "failed to parse public key DER bytes: trailing data after public key");
}

TEST(OpenSSLLayerTest, Errors) {
  EXPECT_EQ(ossl::GetCipherByName("no-such-cipher").error().text(), "Cipher no-such-cipher not found");
  ossl::Key k(testing::newRSAKey(1024));
  EXPECT_EQ(ossl::MarshalPKCS8PrivateKeyPEMWithPassword(k, nullptr, "x").error().text(),
            "cannot encrypt with nil cipher");
  EXPECT_EQ(ossl::MarshalPKIXPublicKeyDER(ossl::Key()).error().text(), "failed dumping public key der");
  Error keygen = ossl::GenerateRSAKeyWithExponent(1).error();
  EXPECT_TRUE(keygen.text().starts_with("SSL errors: error:")) << keygen;
}

}  // namespace
}  // namespace kryvane::trust
