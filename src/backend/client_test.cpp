/*
 * Runs the backend client against a devbackend server and checks what is sent, how answers become
 * records or errors, and when logins happen. The main fixture starts a new server for a test, and
 * client() points a clientImpl at it over plain HTTP. Tests script answers with calls such as
 * addFault or queueMessage, then read back requests(), registrations() or stats(). The TLS tests
 * start their own servers with certificates from a shared test CA. An Error is true when it holds
 * a failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "backend/clientimpl.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <atomic>
#include <thread>

#include "devbackend.h"
#include "http/errors.h"
#include "support/testpki.h"

namespace kryvane::backend {
namespace {

using devbackend::Fault;

const char* kUUID = "4c4c4544-0042-3510-8051-b7c04f564d32";

// Takes the public half out of an OpenSSL key in the form a registration carries.
trust::RSAPublicKey publicOf(const trust::ossl::Key& key) {
  // Both start as null so that OpenSSL allocates the numbers; this function then owns them and
  // frees them below.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
  Bytes nb(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, nb.data());
  trust::RSAPublicKey pub{trust::BigInt::fromBytes(nb), static_cast<int64_t>(BN_get_word(e))};
  BN_free(n);
  BN_free(e);
  return pub;
}

// Generated once and shared, since making a 2048-bit RSA key is slow. Registration and login must
// also use the same key pair, or the backend could not match the signature to the VM.
std::shared_ptr<const trust::ossl::Key> testKey() {
  static auto key = [] {
    auto k = trust::ossl::GenerateRSAKeyWithExponent(2048);
    EXPECT_TRUE(k.ok());
    return std::make_shared<const trust::ossl::Key>(std::move(*k));
  }();
  return key;
}

// A server per test keeps faults, queued messages and counters from leaking between tests, which
// lets tests compare exact totals such as the number of logins.
class BackendClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<devbackend::Server>(devbackend::Options{});
    std::string why;
    ASSERT_TRUE(server_->start(&why)) << why;
  }
  // Fills in the test server's address over plain HTTP only when the options name no host. Tests
  // that pass options of their own set Host and NoTLS themselves.
  std::shared_ptr<clientImpl> client(Options o = {}) {
    if (o.BaseURL.empty() && o.Host.empty()) {
      o.Host = server_->hostPort();
      o.NoTLS = true;
    }
    auto c = clientImpl::create(o);
    EXPECT_TRUE(c.ok()) << c.error();
    return *c;
  }
  VMRegistrationRequest registration(const std::string& version = "1.4.0") {
    VMRegistrationRequest r;
    r.ID = kUUID;
    r.PublicKey = publicOf(*testKey());
    r.IP = IPAddr::parse("192.168.1.20");
    r.ProtocolVer = 1;
    r.StubVersion = version;
    return r;
  }
  std::unique_ptr<devbackend::Server> server_;
};

// Covers both ways of naming the backend. Host alone means TLS unless NoTLS is set, while a base
// URL brings its own scheme. "host/x" is refused although it comes in as Host, because the
// assembled URL has to pass the same check.
TEST(NewClientImpl, BaseURLs) {
  struct Case {
    Options opts;
    std::string base, ws, err;
  } cases[] = {
      {{.Host = "host:8443"}, "https://host:8443", "wss://host:8443", ""},
      {{.Host = "host:8443", .NoTLS = true}, "http://host:8443", "ws://host:8443", ""},
      {{.BaseURL = "https://host/"}, "https://host", "wss://host", ""},
      {{.BaseURL = "http://host"}, "http://host", "ws://host", ""},
      {{.BaseURL = "https://host/api"}, "", "", "Invalid BaseURL"},
      {{.BaseURL = "ftp://host"}, "", "", "Invalid BaseURL"},
      {{.Host = "host/x"}, "", "", "Invalid BaseURL"},
      {{}, "", "", "kryvane: no host specified for client"},
  };
  for (const auto& c : cases) {
    auto r = clientImpl::create(c.opts);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.opts.Host << c.opts.BaseURL;
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)->baseURL(), c.base);
    EXPECT_EQ((*r)->baseWSURL(), c.ws);
  }
  // Compared by identity as well as by text, through the factory and through create.
  EXPECT_TRUE(newClientImpl({}).error().is(ErrNoHost()));
  EXPECT_TRUE(clientImpl::create({}).error().is(ErrNoHost()));
  EXPECT_TRUE(newClientImpl({.Host = "h"}).ok());
  // These three lines walk the order of precedence for the cookie name: the built-in one, then
  // SessionCookie, then SessionCookieName.
  EXPECT_EQ((*clientImpl::create({.Host = "h"}))->cookieName(), "KX_AUTH");
  EXPECT_EQ((*clientImpl::create({.Host = "h", .SessionCookie = "A"}))->cookieName(), "A");
  EXPECT_EQ((*clientImpl::create({.Host = "h", .SessionCookie = "A", .SessionCookieName = "B"}))->cookieName(), "B");
  // A negative window selects the default, just as 0 does.
  EXPECT_EQ((*clientImpl::create({.Host = "h", .ChunkWindow = -1}))->window(), 4);
}

TEST_F(BackendClientTest, PathsGetALeadingSlashAndKeepTheirQuery) {
  auto c = client();
  ASSERT_FALSE(c->doRoundTripJSON(Context::background(), "GET", "info?x=1", nullptr, nullptr, nullptr));
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/info?x=1");
}

// The code shows which way the body was read. An object, even "{}", goes through the typed error
// body and keeps that body's code, here empty. Plain text or an empty body is no JSON object, so
// it becomes the message and the code is "unknown".
TEST_F(BackendClientTest, ErrorAnswers) {
  struct Case {
    Fault fault;
    std::string message;
    std::string code;
  } cases[] = {
      {{.path = "/vm/machines/", .status = 404, .body = R"({"error":"E","message":"M"})"}, "M", "E"},
      {{.path = "/vm/machines/", .status = 500, .body = "plain failure", .contentType = "text/plain"},
       "plain failure",
       "unknown"},
      {{.path = "/vm/machines/", .status = 502, .body = "{}"}, "", ""},
      {{.path = "/vm/machines/", .status = 503, .body = ""}, "", "unknown"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    // Added just before its request, so that each case meets its own answer.
    server_->addFault(tc.fault);
    Error e = c->GetPreregParams(kUUID, [](const Json&) { return Error(); });
    ASSERT_TRUE(e);
    std::string url = fmt::format("{}/vm/machines/{}/params", c->baseURL(), kUUID);
    EXPECT_EQ(e.text(),
              fmt::format("Request failed with url: {} and with status: {}: {}", url, tc.fault.status, tc.message));
    const auto* er = e.as<ErrorResponse>();
    ASSERT_NE(er, nullptr);
    EXPECT_EQ(er->StatusCode(), tc.fault.status);
    EXPECT_EQ(er->ErrorCode(), tc.code);
  }
}

// Starts with no parameters stored, which the server answers with 404, then stores some and reads
// one field back through the caller's decoder.
TEST_F(BackendClientTest, PreregParamsNotFoundCarriesTheBackendsMessage) {
  Error e = client()->GetPreregParams(kUUID, [](const Json&) { return Error(); });
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("with status: 404: no preregistration parameters for VM"), std::string::npos) << e;
  server_->setPreregParams(kUUID, {{"controllerRelease", "3.13"}});
  std::string release;
  e = client()->GetPreregParams(kUUID, [&](const Json& j) { return readString(j, "controllerRelease", release, "P"); });
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(release, "3.13");
}

// Whether an empty 200 is an error depends on the decoder: with one there has to be JSON to read,
// without one the body is not looked at.
TEST_F(BackendClientTest, EmptyAndBrokenBodies) {
  auto c = client();
  server_->addFault({.path = "/info", .status = 200, .body = ""});
  ResultDecoder ignore = [](const Json&) { return Error(); };
  EXPECT_TRUE(c->doRoundTripJSON(Context::background(), "GET", "/info", nullptr, &ignore, nullptr));
  server_->addFault({.path = "/info", .status = 200, .body = ""});
  EXPECT_FALSE(c->doRoundTripJSON(Context::background(), "GET", "/info", nullptr, nullptr, nullptr));
  server_->addFault({.path = "/info", .status = 200, .body = "<html>not json</html>"});
  EXPECT_TRUE(c->doRoundTripJSON(Context::background(), "GET", "/info", nullptr, &ignore, nullptr));
  server_->addFault({.path = "/info", .mode = "truncate", .status = 200, .body = R"({"version":)"});
  Error truncated = c->doRoundTripJSON(Context::background(), "GET", "/info", nullptr, &ignore, nullptr);
  ASSERT_TRUE(truncated);
  // The status was 200 when the body broke off, so the failure stays a transport error of kind
  // Closed instead of turning into an error answer.
  EXPECT_EQ(http::errorKind(truncated), http::ErrorKind::Closed) << truncated;
}

TEST_F(BackendClientTest, RegistrationBodyAndReply) {
  auto c = client();
  auto reply = c->RegisterVM(registration());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->OwnerType, "user");
  ASSERT_TRUE(reply->OwnerPublicKey.has_value());
  EXPECT_EQ(trust::rsaPublicKeyToJSON(*reply->OwnerPublicKey)["publicExponent"], "10001");
  EXPECT_EQ(reply->UserExtraInfo.AccountName, "owner");

  auto regs = server_->registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]["id"], kUUID);
  EXPECT_EQ(regs[0]["pubkey"]["publicExponent"], "10001");
  EXPECT_EQ(regs[0]["ip"], "192.168.1.20");
  EXPECT_EQ(regs[0]["protocolVer"], 1);
  EXPECT_EQ(regs[0]["stubVersion"], "1.4.0");

  // An empty stub version is left out of the JSON altogether, not sent as an empty string.
  ASSERT_TRUE(c->RegisterVM(registration("")).ok());
  EXPECT_FALSE(server_->registrations().at(1).contains("stubVersion"));

  // Only the usual headers and the JSON content type travel.
  for (const auto& r : server_->requests()) {
    for (const auto& [name, value] : r["headers"].items()) {
      // This client has no session, so a Cookie header would fail here too.
      EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Content-Length" || name == "Content-Type") << name;
      if (name == "Content-Type") {
        EXPECT_EQ(value, "application/json; charset=utf-8");
      }
    }
  }
}

// A malformed owner key fails the whole registration, whereas a null one is accepted and leaves
// the field unset.
TEST_F(BackendClientTest, RegistrationReplyKeyProblems) {
  auto c = client();
  server_->setRegistrationReply(kUUID, {{"ownerPublicKey", {{"modulus", "00ff"}, {"publicExponent", "zz"}}}});
  auto bad = c->RegisterVM(registration());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "kryvane/types: failed to unmarshal RSAPublicKey from JSON: invalid exponent: zz");
  // Also shows that field names match regardless of case, as "VMNAME" fills VMName, and that
  // unknown fields are ignored.
  server_->setRegistrationReply(kUUID, {{"ownerPublicKey", nullptr}, {"VMNAME", "Loud"}, {"surplus", 1}});
  auto noKey = c->RegisterVM(registration());
  ASSERT_TRUE(noKey.ok()) << noKey.error();
  EXPECT_FALSE(noKey->OwnerPublicKey.has_value());
  EXPECT_EQ(noKey->VMName, "Loud");
}

// A queued message is delivered once. The poll before it and the poll after it both read
// "noMessage", which is an ordinary answer and not an error.
TEST_F(BackendClientTest, ControlMessages) {
  auto c = client();
  std::string type;
  auto decode = [&](const Json& j) { return readString(j, "messageType", type, "StubControlMessage"); };
  ASSERT_FALSE(c->GetVMMessage(kUUID, decode));
  EXPECT_EQ(type, "noMessage");
  server_->queueMessage(kUUID, {{"messageType", "restart"}, {"payload", nullptr}});
  ASSERT_FALSE(c->GetVMMessage(kUUID, decode));
  EXPECT_EQ(type, "restart");
  ASSERT_FALSE(c->GetVMMessage(kUUID, decode));
  EXPECT_EQ(type, "noMessage");
}

// Shows that a cancelled context interrupts a request already waiting for its answer. The server
// holds the answer for 1500 ms and the cancel comes after about 200 ms, so returning within 300 ms
// cannot be the answer arriving.
TEST_F(BackendClientTest, CancelEndsAWaitingRequestPromptly) {
  server_->addFault({.path = "/vm/internal/receive/", .mode = "delay", .delayMs = 1500});
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  auto start = Clock::now();
  Error e = client()->GetVMMessageContext(ctx, kUUID, [](const Json&) { return Error(); });
  auto took = Clock::now() - start;
  t.join();
  ASSERT_TRUE(e);
  // A cancelled request has to be recognisable as a stop, distinct from a backend failure.
  EXPECT_TRUE(e.isStop()) << e;
  EXPECT_LT(took, std::chrono::milliseconds(300));
}

// The server waits 1500 ms against a limit of 200 ms for the response headers, so the limit ends
// the request.
TEST_F(BackendClientTest, ResponseHeaderTimeout) {
  server_->addFault({.path = "/info", .mode = "delay", .delayMs = 1500});
  Options o;
  o.Host = server_->hostPort();
  o.NoTLS = true;
  o.ResponseHeaderTimeout = std::chrono::milliseconds(200);
  Error e = client(o)->doRoundTripJSON(Context::background(), "GET", "/info", nullptr, nullptr, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(http::errorKind(e), http::ErrorKind::Timeout) << e;
}

// Without credentials a 401 leads to no login and no second attempt; the caller receives it as an
// ErrorResponse like other refusals.
TEST_F(BackendClientTest, UnauthorizedWithoutCredentialsIsAnOrdinaryFailure) {
  auto s = client()->GetSessionContext(Context::background(), false);
  ASSERT_FALSE(s.ok());
  ASSERT_NE(s.error().as<ErrorResponse>(), nullptr);
  EXPECT_EQ(s.error().as<ErrorResponse>()->StatusCode(), 401);
  EXPECT_EQ(server_->stats().logins, 0);
}

// Follows one client through three logins: the first on demand, one because the session is about
// to expire, and one because the server rejects it. The login counter tells reuse from renewal.
TEST_F(BackendClientTest, KeepAliveSessionIsObtainedAndRenewed) {
  // The VM has to be registered first, as the backend needs its public key to check the signed
  // challenge.
  ASSERT_TRUE(client()->RegisterVM(registration()).ok());
  auto creds = std::make_shared<SessionKeepAliveCredentials>(SessionKeepAliveCredentials{kUUID, testKey()});
  Options o;
  o.Host = server_->hostPort();
  o.NoTLS = true;
  o.SKACredentials = creds;
  auto c = client(o);

  auto first = c->GetSessionContext(Context::background(), false);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->MachineID, kUUID);
  EXPECT_EQ(server_->stats().logins, 1);
  ASSERT_TRUE(c->GetSessionContext(Context::background(), false).ok());
  EXPECT_EQ(server_->stats().logins, 1);  // still valid: no new login

  // A session with 4 minutes left is renewed first, once for two tasks.
  SessionInfo stale = *c->session();
  // Four minutes lie inside the renewal margin, so the session counts as expired although its time
  // has not run out.
  stale.Expires = Timestamp::fromTime(std::chrono::system_clock::now() + std::chrono::minutes(4));
  c->SetSession(stale);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  ts.reserve(2);
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] { ok += c->GetSessionContext(Context::background(), false).ok() ? 1 : 0; });
  }
  for (auto& t : ts) {
    t.join();
  }
  EXPECT_EQ(ok.load(), 2);
  // One more login, not two: the thread that waited on the renewal lock finds a valid session and
  // uses it.
  EXPECT_EQ(server_->stats().logins, 2);

  // A 401 answer (the server forgot the session) triggers one new login.
  SessionInfo unknown = *c->session();
  // Only the ID changes, so the session still looks valid to the client and is sent. The 401 then
  // makes it clear the session, log in and repeat the request, which is why the call succeeds.
  unknown.ID = "forgotten";
  c->SetSession(unknown);
  ASSERT_TRUE(c->GetSessionContext(Context::background(), false).ok());
  EXPECT_EQ(server_->stats().logins, 3);
}

// The text shows each layer the failure passed through, from the request that needed a session
// down to the challenge that was refused.
TEST_F(BackendClientTest, KeepAliveLoginFailureIsReported) {
  // The VM is not registered: the challenge request fails.
  auto creds = std::make_shared<SessionKeepAliveCredentials>(SessionKeepAliveCredentials{kUUID, testKey()});
  Options o;
  o.Host = server_->hostPort();
  o.NoTLS = true;
  o.SKACredentials = creds;
  auto s = client(o)->GetSessionContext(Context::background(), false);
  ASSERT_FALSE(s.ok());
  // Searching backwards from position 0 makes this a prefix test. The rest is left open because
  // the URL contains the server's port.
  EXPECT_EQ(
      s.error().text().rfind("failed to renew session: renewSession: failed to renew session: "
                             "requestSession: failed to authenticate: SimpleAuthentication: failed to get challenge: "
                             "Request failed with url: ",
                             0),
      0u)
      << s.error();
}

// Each bad parameter must be reported by its own message before anything is signed. A valid call
// at the end shows that the same challenge and key do work.
TEST(GenerateChallengeResponse, ParameterErrors) {
  SessionChallenge ch{"c1", "AAECAw==", 0, {}};
  auto key = testKey();
  struct Case {
    ChallengeOpts opts;
    std::string text;
  } cases[] = {
      {{.Challenge = nullptr, .Key = key.get()}, "GenerateChallengeResponse: missing challenge in parameters"},
      {{.Challenge = &ch, .Key = nullptr}, "GenerateChallengeResponse: missing private key in parameters"},
      {{.Challenge = &ch, .Key = key.get(), .TokenLength = -1},
       "GenerateChallengeResponse: cannot generate token of negative size"},
  };
  for (const auto& c : cases) {
    auto r = GenerateChallengeResponse(c.opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
  SessionChallenge badToken{"c1", "not base64!", 0, {}};
  auto r = GenerateChallengeResponse({.Challenge = &badToken, .Key = key.get()});
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared, which leaves the decoder's own wording free to change.
  EXPECT_EQ(r.error().text().rfind("GenerateChallengeResponse: server token invalid: ", 0), 0u);

  auto good = GenerateChallengeResponse({.Challenge = &ch, .Key = key.get(), .TokenLength = 5});
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->ServerToken, "AAECAw==");
  EXPECT_EQ(good->ClientToken.size(), 8u);  // 5 bytes in base64
  // SaltLength was not set, so the salt takes the size of the SHA-256 digest, 32 bytes.
  EXPECT_EQ(good->SaltLen, 32);
  EXPECT_FALSE(good->MFATokens.has_value());
}

// The CA is created once for the suite and shared; it has to outlive the tests that issue
// certificates from it.
class BackendTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new testsupport::TestCA("backend test CA"); }
  static void TearDownTestSuite() { delete ca_; }
  static testsupport::TestCA* ca_;
};
testsupport::TestCA* BackendTLSTest::ca_ = nullptr;

// The server's certificate is the same in each case and only the client's trusted roots differ. A
// CA that did not issue the certificate must lead to a refusal.
TEST_F(BackendTLSTest, TrustedRootsDecide) {
  auto cert = ca_->issue(testsupport::localhostSpec());
  devbackend::Server s(devbackend::Options{.tlsCertPEM = cert.certPEM, .tlsKeyPEM = cert.keyPEM});
  ASSERT_TRUE(s.start());
  testsupport::TestCA stranger("stranger");
  struct Case {
    std::optional<std::string> roots;
    bool ok;
  } cases[] = {{ca_->certPEM(), true}, {stranger.certPEM(), false}, {std::string(), false}};
  for (const auto& tc : cases) {
    Options o;
    o.Host = s.hostPort();
    o.TrustedCertificatesPEM = tc.roots;
    auto c = clientImpl::create(o);
    // Creating the client succeeds even with the wrong roots, since trust is decided when the
    // connection is made.
    ASSERT_TRUE(c.ok());
    Error e = (*c)->doRoundTripJSON(Context::background(), "GET", "/info", nullptr, nullptr, nullptr);
    EXPECT_EQ(!e, tc.ok) << e;
    if (e) {
      EXPECT_EQ(http::errorKind(e), http::ErrorKind::CertUnknownAuthority) << e;
    }
  }
}

// Polling repeats for as long as the service runs, so a new TLS handshake per poll would be
// costly. Twenty polls must use one connection, counted on the server and in the client's
// transport.
TEST_F(BackendTLSTest, PollsShareOneConnection) {
  auto cert = ca_->issue(testsupport::localhostSpec());
  devbackend::Server s(devbackend::Options{.tlsCertPEM = cert.certPEM, .tlsKeyPEM = cert.keyPEM});
  ASSERT_TRUE(s.start());
  auto c = clientImpl::create({.Host = s.hostPort(), .TrustedCertificatesPEM = ca_->certPEM()});
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE((*c)->GetVMMessage(kUUID, [](const Json&) { return Error(); }));
  }
  EXPECT_EQ(s.stats().connections, 1);
  EXPECT_EQ((*c)->transport().connectionsOpened(), 1);
}

}  // namespace
}  // namespace kryvane::backend
