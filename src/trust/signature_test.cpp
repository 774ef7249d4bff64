/*
 * Checks detached-signature verification against keys and certificates generated at run time, so
 * no key material is stored in the source. The tests share one process-wide master certificate and
 * one PKI: the fixture builds the PKI once and loads its master before each of its tests, and the
 * cases then assemble signature files from PEM blocks and compare the resulting error texts. The
 * master must be in place before any verification starts, and MasterCertificateTest replaces it
 * with one of its own. DigestTest needs neither and covers only the hashing of files.
 */
#include "trust/signature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "trust/testing/testpki.h"

namespace kryvane::trust {
namespace {

using testing::certPEM;
using testing::CertSpec;
using testing::makeCert;
using testing::pemBlock;
using testing::sign;

// One PKI for the whole suite: RSA key generation is slow.
class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::PKI(testing::newPKI()); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // The master is process-wide and MasterCertificateTest leaves a different one behind, so each
  // test loads it again; otherwise the results would depend on test order. A failed ASSERT here
  // makes gtest skip the test body.
  void SetUp() override { ASSERT_TRUE(loadMasterCertificate(pki_->masterPEM()).isNil()); }
  static const testing::PKI& pki() { return *pki_; }
  static testing::PKI* pki_;
};
testing::PKI* SignatureTest::pki_ = nullptr;

// Ends in CRLF while the first line ends in a bare LF. DataIsNotNormalised relies on the last two
// bytes being exactly "\r\n".
const std::string kData = "host = \"backend.example\"\nnoTLS = false\r\n";

bool startsWith(const Error& e, std::string_view prefix) { return e.text().starts_with(prefix); }

TEST_F(SignatureTest, ChainWithAndWithoutMasterVerifies) {
  // Comparing the text with "<nil>" instead of calling isNil() makes a failure print the actual
  // error.
  EXPECT_EQ(checkSignature(kData, pki().signatureFile(kData, false)).text(), "<nil>");
  EXPECT_EQ(checkSignature(kData, pki().signatureFile(kData, true)).text(), "<nil>");
}

// With no certificate in the file, the appended master is the first one in the chain, so its key
// has to match the data signature. The signer's key is then simply a wrong key.
TEST_F(SignatureTest, OnlySignatureBlockNeedsTheMasterKey) {
  std::string byMaster = pemBlock("SIGNATURE", sign(pki().masterKey.get(), kData));
  EXPECT_TRUE(checkSignature(kData, byMaster).isNil());
  std::string bySigner = pemBlock("SIGNATURE", sign(pki().signerKey.get(), kData));
  EXPECT_TRUE(startsWith(checkSignature(kData, bySigner), "bad signature: "));
}

TEST_F(SignatureTest, SurroundingTextAndHeadersAreIgnored) {
  std::string sig = pki().signatureFile(kData);
  EXPECT_TRUE(checkSignature(kData, "signed by the release tool\n" + sig + "\ntrailing words\n").isNil());
  // Header lines inside a block, and CRLF line ends.
  std::string withHeader = sig;
  // The insertion point is just behind the first line, where PEM headers belong, and the empty
  // line ends them. In traditional PEM this Proc-Type value announces an encrypted body, yet the
  // body must still be read as plain base64.
  withHeader.insert(withHeader.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nComment: x\n\n");
  EXPECT_TRUE(checkSignature(kData, withHeader).isNil());
  std::string crlf;
  for (char c : sig) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(checkSignature(kData, crlf).isNil());
}

TEST_F(SignatureTest, DataIsNotNormalised) {
  std::string sig = pki().signatureFile(kData);
  std::string changed = kData;
  // Flips the lowest bit of the 't' in "host", giving 'u': a single changed bit is enough to fail.
  changed[3] ^= 1;
  EXPECT_TRUE(startsWith(checkSignature(changed, sig), "bad signature: "));
  EXPECT_TRUE(startsWith(checkSignature(kData + "\n", sig), "bad signature: "));
  // Drops the final "\r\n" and appends "\n", which is what a line-end conversion would do to the
  // file.
  EXPECT_TRUE(startsWith(checkSignature(kData.substr(0, kData.size() - 2) + "\n", sig), "bad signature: "));
}

TEST_F(SignatureTest, LeadingBlockErrors) {
  struct Case {
    std::string sig;
    std::string want;
  };
  std::string sigBytes = pemBlock("SIGNATURE", sign(pki().signerKey.get(), kData));
  std::string lower = sigBytes;
  // The type name stands in both the BEGIN and the END line. The search is case-sensitive, so once
  // the first is lowered the second call finds the one in the END line. Changing both keeps the
  // block well formed, and only its type is wrong.
  lower.replace(lower.find("SIGNATURE"), 9, "signature");
  lower.replace(lower.find("SIGNATURE"), 9, "signature");
  // The byte count in the first kind of message is that of the whole input, for example 26 for the
  // BEGIN line with its newline plus 5 for "AAAA\n" makes 31. In the "expected leading" messages
  // it is the length of the block's type. Control bytes, quotes, backslashes and non-ASCII bytes
  // must come out escaped.
  const Case cases[] = {
      {"", "bad/nonexistent signature PEM: 0 bytes \"\""},
      {"just text\n", "bad/nonexistent signature PEM: 10 bytes \"just text\\x0a\""},
      {"-----BEGIN SIGNATURE-----\nAAAA\n",
       "bad/nonexistent signature PEM: 31 bytes \"-----BEGIN SIGNATURE-----\\x0aAAAA\\x0a\""},
      {"\x1b[2J\"\\\xff", "bad/nonexistent signature PEM: 7 bytes \"\\x1b[2J\\\"\\\\\\xff\""},
      {lower, "expected leading 'SIGNATURE' PEM block, got 9 bytes \"signature\""},
      {certPEM(pki().signer.get()), "expected leading 'SIGNATURE' PEM block, got 11 bytes \"CERTIFICATE\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkSignature(kData, c.sig).text(), c.want) << c.sig;
  }
  // A body that is no signature shows its length and 64 bytes at most:
  // what a stranger answered in its place never fills a log.
  const std::string secret =
      "{\"Code\":\"Success\",\"Type\":\"AWS-HMAC\",\"AccessKeyId\":\"ASIAEXAMPLE\",\"SecretAccessKey\":"
      "\"wJalrXUtnFEMI\"}";
  // The first 64 bytes of this body end right before the "SecretAccessKey" field, whose value
  // starts at offset 83, so the cut keeps it out of the message.
  std::string shown = checkSignature(kData, secret).text();
  EXPECT_EQ(shown.find("wJalrXUtnFEMI"), std::string::npos) << shown;
  // The dots after the closing quote mark a text that was cut.
  EXPECT_TRUE(shown.ends_with("\"...")) << shown;
  // Many BEGIN lines without an END, or before one END of another type:
  // no block, found in one pass over the text.
  std::string begins;
  // 200000 lines of 26 bytes make the 5200000 bytes expected below. Searching the remaining text
  // again for each BEGIN line would take about 20 billion line visits. The 64 bytes shown are two
  // whole lines and 12 bytes of a third.
  for (int i = 0; i < 200000; ++i) {
    begins += "-----BEGIN SIGNATURE-----\n";
  }
  EXPECT_TRUE(checkSignature(kData, begins).text().starts_with("bad/nonexistent signature PEM: "));
  // The whole file is not copied into the text: 64 bytes of it at most.
  EXPECT_EQ(
      checkSignature(kData, begins).text(),
      "bad/nonexistent signature PEM: 5200000 bytes \"-----BEGIN SIGNATURE-----\\x0a-----BEGIN SIGNATURE-----\\x0a"
      "-----BEGIN S\"...");
  EXPECT_TRUE(
      checkSignature(kData, begins + "-----END OTHER-----\n").text().starts_with("bad/nonexistent signature PEM: "));
}

TEST_F(SignatureTest, LaterBlocksMustBeCertificates) {
  std::string sig = pki().signatureFile(kData);
  // A second SIGNATURE block is parsed as a certificate.
  std::string twice = pemBlock("SIGNATURE", sign(pki().signerKey.get(), kData));
  twice += twice;
  // The expected text is the parse error, not "bad signature", so a malformed later block is
  // reported ahead of any verdict on the data.
  Error e = checkSignature(kData, twice);
  EXPECT_TRUE(startsWith(e, "x509: malformed certificate")) << e;
  // The block's type does not matter for a real certificate.
  std::string anyType = pemBlock("SIGNATURE", sign(pki().signerKey.get(), kData)) +
                        pemBlock("X509 THING", testing::derOf(pki().signer.get())) +
                        pemBlock("CHAIN", testing::derOf(pki().inter.get()));
  EXPECT_TRUE(checkSignature(kData, anyType).isNil());
  // Trailing bytes after the DER are refused.
  Bytes der = testing::derOf(pki().signer.get());
  // The DER length field does not cover this extra byte, so the certificate itself is intact and
  // only the leftover byte can cause the refusal.
  der.push_back(0);
  std::string trailing = pemBlock("SIGNATURE", sign(pki().signerKey.get(), kData)) + pemBlock("CERTIFICATE", der);
  EXPECT_EQ(checkSignature(kData, trailing).text(), "x509: trailing data after certificate");
}

TEST_F(SignatureTest, WrongOrderFailsInTheChain) {
  // Each certificate is checked against the one behind it. Here the signer is followed by the
  // master, which did not issue it, so the link fails although every needed certificate is
  // present.
  std::string sig = pemBlock("SIGNATURE", sign(pki().signerKey.get(), kData)) + certPEM(pki().signer.get()) +
                    certPEM(pki().master.get()) + certPEM(pki().inter.get());
  Error e = checkSignature(kData, sig);
  EXPECT_TRUE(startsWith(e, "certificate could not be verified by parent: ")) << e;
  // Signer with the intermediate missing.
  std::string gap = pemBlock("SIGNATURE", sign(pki().signerKey.get(), kData)) + certPEM(pki().signer.get());
  // The appended master moves up to become the signer's parent, and again it is not the issuer.
  EXPECT_TRUE(startsWith(checkSignature(kData, gap), "certificate could not be verified by parent: "));
}

TEST_F(SignatureTest, ParentRules) {
  const testing::PKI& p = pki();
  // Builds master, intermediate and signer, where only the intermediate follows the given spec.
  // The signer's own certificate is expired and has neither basic constraints nor key usage; since
  // the "good" case passes, those parent rules are not applied to the leaf.
  auto signerUnder = [&](const CertSpec& interSpec) {
    ossl::PKeyPtr interKey = testing::newRSAKey(1024);
    ossl::X509Ptr inter = makeCert(interSpec, interKey.get(), p.master.get(), p.masterKey.get());
    CertSpec leaf;
    leaf.ca = false;
    leaf.basicConstraints = false;
    leaf.keyUsage = std::nullopt;
    leaf.notAfterSeconds = -10L * 86400;  // expired: dates are never consulted
    leaf.notBeforeSeconds = -20L * 86400;
    ossl::X509Ptr signer = makeCert(leaf, p.signerKey.get(), inter.get(), interKey.get());
    return pemBlock("SIGNATURE", sign(p.signerKey.get(), kData)) + certPEM(signer.get()) + certPEM(inter.get());
  };
  struct Case {
    const char* name;
    CertSpec spec;
    bool ok;
  };
  // The defaults describe an acceptable intermediate. Each spec below departs from them in one
  // respect, so a changed verdict points to that respect.
  CertSpec good;
  CertSpec notCA;
  notCA.ca = false;
  CertSpec noBasic;
  noBasic.basicConstraints = false;
  CertSpec noCertSign;
  // Key usage that is present must include certificate signing, whereas the next spec shows that
  // leaving the extension out is no restriction.
  noCertSign.keyUsage = "critical,digitalSignature,cRLSign";
  CertSpec noKeyUsage;
  noKeyUsage.keyUsage = std::nullopt;
  CertSpec v1;
  // Version 1 certificates predate extensions, so basic constraints are not demanded of them,
  // unlike the version 3 case above.
  v1.version = X509_VERSION_1;
  CertSpec expired;
  expired.notBeforeSeconds = -30L * 86400;
  expired.notAfterSeconds = -86400;
  CertSpec future;
  future.notBeforeSeconds = 30L * 86400;
  future.notAfterSeconds = 60L * 86400;
  const Case cases[] = {
      {"good", good, true},
      {"intermediate without the CA flag", notCA, false},
      {"v3 intermediate without basic constraints", noBasic, false},
      {"intermediate without certificate signing", noCertSign, false},
      {"intermediate without key usage", noKeyUsage, true},
      {"version 1 intermediate", v1, true},
      {"expired intermediate", expired, true},
      {"not yet valid intermediate", future, true},
  };
  for (const Case& c : cases) {
    Error e = checkSignature(kData, signerUnder(c.spec));
    if (c.ok) {
      EXPECT_TRUE(e.isNil()) << c.name << ": " << e;
    } else {
      EXPECT_TRUE(startsWith(e, "certificate could not be verified by parent: ")) << c.name << ": " << e;
    }
  }
}

TEST_F(SignatureTest, LinkAlgorithms) {
  const testing::PKI& p = pki();
  struct Case {
    const char* name;
    const EVP_MD* md;
    bool ok;
  };
  const Case cases[] = {
      {"sha1", EVP_sha1(), false},    {"md5", EVP_md5(), false},      {"sha224", EVP_sha224(), false},
      {"sha256", EVP_sha256(), true}, {"sha384", EVP_sha384(), true}, {"sha512", EVP_sha512(), true},
  };
  // The digest under test is the one the master signs the intermediate with. The new intermediate
  // reuses interKey, so the existing signer certificate still verifies under it and only the upper
  // link varies.
  for (const Case& c : cases) {
    CertSpec spec;
    spec.digest = c.md;
    ossl::X509Ptr inter = makeCert(spec, p.interKey.get(), p.master.get(), p.masterKey.get());
    std::string sig =
        pemBlock("SIGNATURE", sign(p.signerKey.get(), kData)) + certPEM(p.signer.get()) + certPEM(inter.get());
    Error e = checkSignature(kData, sig);
    if (c.ok) {
      EXPECT_TRUE(e.isNil()) << c.name << ": " << e;
    } else {
      EXPECT_TRUE(startsWith(e, "certificate could not be verified by parent: ")) << c.name << ": " << e;
    }
  }
  // An EC intermediate may sign the RSA signer with ECDSA.
  ossl::PKeyPtr ecKey = testing::newECKey();
  ossl::X509Ptr ecInter = makeCert(CertSpec{}, ecKey.get(), p.master.get(), p.masterKey.get());
  CertSpec leaf;
  leaf.ca = false;
  // The chain mixes algorithms: ECDSA from the intermediate over the signer, RSA from the master
  // over the intermediate. The data signature itself remains RSA.
  ossl::X509Ptr signer = makeCert(leaf, p.signerKey.get(), ecInter.get(), ecKey.get());
  std::string sig =
      pemBlock("SIGNATURE", sign(p.signerKey.get(), kData)) + certPEM(signer.get()) + certPEM(ecInter.get());
  EXPECT_TRUE(checkSignature(kData, sig).isNil());
}

TEST_F(SignatureTest, DataSignatureIsAlwaysSHA256WithRSA) {
  const testing::PKI& p = pki();
  // A SHA-512 signature from the right key does not pass.
  std::string sha512 = pemBlock("SIGNATURE", sign(p.signerKey.get(), kData, EVP_sha512())) + certPEM(p.signer.get()) +
                       certPEM(p.inter.get());
  // Key and chain are correct here. PKCS#1 v1.5 encodes the digest algorithm inside the signature,
  // so one made with SHA-512 cannot match a SHA-256 check.
  EXPECT_TRUE(startsWith(checkSignature(kData, sha512), "bad signature: "));
  // An EC signer key is refused even though its certificate chains.
  ossl::PKeyPtr ecKey = testing::newECKey();
  CertSpec leaf;
  leaf.ca = false;
  ossl::X509Ptr ecSigner = makeCert(leaf, ecKey.get(), p.inter.get(), p.interKey.get());
  std::string ec = pemBlock("SIGNATURE", sign(ecKey.get(), kData)) + certPEM(ecSigner.get()) + certPEM(p.inter.get());
  EXPECT_TRUE(startsWith(checkSignature(kData, ec), "bad signature: ")) << checkSignature(kData, ec);
  // A 512-bit RSA signer is below the minimum.
  ossl::PKeyPtr weak = testing::newRSAKey(512);
  // A 512-bit key gives 64-byte signatures, and SHA-256 with PKCS#1 v1.5 needs 62 (51 of digest
  // info, 11 of padding). Signing therefore works, and the refusal comes from the key size, which
  // the message names.
  ossl::X509Ptr weakSigner = makeCert(leaf, weak.get(), p.inter.get(), p.interKey.get());
  std::string w = pemBlock("SIGNATURE", sign(weak.get(), kData)) + certPEM(weakSigner.get()) + certPEM(p.inter.get());
  EXPECT_TRUE(startsWith(checkSignature(kData, w), "bad signature: RSA key of 512 bits")) << checkSignature(kData, w);
  // A truncated signature.
  Bytes s = sign(p.signerKey.get(), kData);
  // A PKCS#1 v1.5 signature must be exactly as long as the modulus, so one missing byte is enough
  // to fail.
  s.pop_back();
  std::string shortSig = pemBlock("SIGNATURE", s) + certPEM(p.signer.get()) + certPEM(p.inter.get());
  EXPECT_TRUE(startsWith(checkSignature(kData, shortSig), "bad signature: "));
}

// A digest computed as a file arrived gives the same verdict as the bytes:
// over a table of signature files that pass and fail for several reasons.
TEST_F(SignatureTest, TheDigestGivesTheSameVerdictAsTheBytes) {
  const testing::PKI& p = pki();
  std::string tampered = kData;
  tampered[0] ^= 1;
  Bytes shortSig = sign(p.signerKey.get(), kData);
  shortSig.pop_back();
  const std::string files[] = {
      p.signatureFile(kData, false),
      p.signatureFile(kData, true),
      p.signatureFile(tampered),
      pemBlock("SIGNATURE", sign(p.masterKey.get(), kData)),
      pemBlock("SIGNATURE", sign(p.signerKey.get(), kData, EVP_sha512())) + certPEM(p.signer.get()) +
          certPEM(p.inter.get()),
      pemBlock("SIGNATURE", shortSig) + certPEM(p.signer.get()) + certPEM(p.inter.get()),
      "no signature at all",
  };
  Sha256 inPieces;
  // The 40 bytes go in as five pieces of 7 and a last one of 5, since substr clips at the end.
  for (size_t at = 0; at < kData.size(); at += 7) {
    inPieces.update(std::string_view(kData).substr(at, 7));
  }
  auto digest = inPieces.finish();
  ASSERT_TRUE(digest.ok()) << digest.error();
  auto whole = ossl::sha256({reinterpret_cast<const uint8_t*>(kData.data()), kData.size()});
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, *digest);
  for (const auto& f : files) {
    SCOPED_TRACE(f.substr(0, 40));
    // Comparing texts rather than isNil() requires the same reason for a failure, not just the
    // same verdict.
    EXPECT_EQ(checkSignatureOfDigest(*digest, f).text(), checkSignature(kData, f).text());
  }
  // Without this, the loop would also pass if both functions rejected everything.
  EXPECT_TRUE(checkSignatureOfDigest(*digest, files[0]).isNil());
}

// Read in steps: the digest and size of the whole, at and across the
// step's boundaries.
TEST(DigestTest, LargeFilesInSteps) {
  testsupport::TempDir dir;
  for (size_t n : {size_t{0}, size_t{1}, size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{17} << 20) + 5}) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      // The pattern repeats every 251 bytes, a prime that divides no power of two, so a block that
      // is skipped, repeated or swapped changes the digest.
      bytes[i] = static_cast<char>(i * 131 % 251);
    }
    const std::string path = (dir.path() / std::to_string(n)).string();
    testsupport::writeFile(path, bytes);
    auto stepped = sha256OfFile(path);
    auto once = ossl::sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    // Must be fatal, because both results are dereferenced next.
    ASSERT_TRUE(stepped.ok() && once.ok());
    EXPECT_EQ(stepped->digest, *once) << n;
    EXPECT_EQ(stepped->size, n);
  }
}

TEST_F(SignatureTest, ConcurrentVerifications) {
  const std::string good = pki().signatureFile(kData);
  const std::string bad = pki().signatureFile(kData + "x");
  std::vector<std::thread> threads;
  threads.reserve(4);
  // Threads only count wrong verdicts and the main thread asserts after joining. The lambdas
  // capture by reference, so the joins must come before these locals go out of scope.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!checkSignature(kData, good).isNil() || checkSignature(kData, bad).isNil()) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(MasterCertificateTest, BadMasterFailsEveryVerification) {
  testing::PKI p = testing::newPKI();
  // Signed by the master key directly, with no certificates, so the verdict depends only on which
  // master is loaded.
  std::string sig = pemBlock("SIGNATURE", sign(p.masterKey.get(), kData));

  EXPECT_EQ(loadMasterCertificate("no pem here").text(), "coding error: malformed FL master certificate (bad PEM)");
  Error e = checkSignature(kData, sig);
  EXPECT_FALSE(e.isNil());
  // Later verifications repeat the reason why loading failed.
  EXPECT_NE(e.text().find("malformed FL master certificate"), std::string::npos) << e;

  // The PEM is well formed and only its body is not DER, which gets past the "bad PEM" check to
  // the parse step.
  Error parse = loadMasterCertificate(pemBlock("CERTIFICATE", toBytes("not DER")));
  EXPECT_TRUE(startsWith(parse, "coding error: failed to parse FL master certificate: x509: ")) << parse;
  EXPECT_FALSE(checkSignature(kData, sig).isNil());

  // Only the first block counts; text around it is fine.
  EXPECT_TRUE(loadMasterCertificate("master:\n" + p.masterPEM() + "junk").isNil());
  // A failed load is not final: a later good one makes verification work again.
  EXPECT_TRUE(checkSignature(kData, sig).isNil());
}

}  // namespace
}  // namespace kryvane::trust
