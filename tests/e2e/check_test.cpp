// The real program's `check` in a VM namespace against nginx as the
// repository host and the reference backend: a healthy set-up and a table
// of broken ones, compared by the JSON report's status, ID, title and
// message; one text report compared byte for byte with a golden file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>

#include "devbackend.h"
#include "platform/checkprobes.h"
#include "platform/exec.h"
#include "stand.h"
#include "support/tempdir.h"
#include "support/testpki.h"

namespace kryvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One expected finding; an empty message is not compared, a message
// starting with "~" must contain the rest.
struct Want {
  std::string id;
  std::string status;
  std::string title;
  std::string message;
};

class Check : public ::testing::Test {
 public:
  void SetUp() override {
    if (auto why = standUnavailable()) {
      GTEST_SKIP() << *why;
    }
    stand_ = std::make_unique<Stand>(nginxConfig());
  }
  virtual std::string nginxConfig() { return ""; }

  // A backend over TLS with a certificate of the test CA for the stand's
  // host address; the site configuration names it.
  void healthy(const std::string& extraSite = "") {
    if (!tlsBackend_) {
      testsupport::CertSpec spec;
      spec.ipAddresses = {stand_->hostAddress()};
      spec.notAfterSeconds = 90L * 86400;
      auto cert = ca_.issue(spec);
      devbackend::Options o;
      o.host = stand_->hostAddress();
      o.tlsCertPEM = cert.certPEM;
      o.tlsKeyPEM = cert.keyPEM;
      tlsBackend_ = std::make_unique<devbackend::Server>(o);
      std::string why;
      ASSERT_TRUE(tlsBackend_->start(&why)) << why;
      testsupport::writeFile(caFile(), ca_.certPEM());
    }
    stand_->publish("config.toml", fmt::format("host = \"{}:{}\"\nnetwork = \"{}\"\n{}", stand_->hostAddress(),
                                               tlsBackend_->port(), stand_->vmSubnet(), extraSite));
    stand_->publishController();
  }
  [[nodiscard]] std::string caFile() const { return files_.file("ca.pem"); }

  // Runs check -json and returns the report.
  json report(const std::vector<std::string>& extraArgs = {}, std::vector<std::string> env = {}) {
    env.push_back("SSL_CERT_FILE=" + caFile());
    std::vector<std::string> args = {"check", "-json", "-timeout", "10s"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    last_ = stand_->runProgram(args, env);
    json j = json::parse(last_.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << last_.out << last_.err << " exit " << last_.exitCode;
    return j;
  }

  static std::vector<json> withID(const json& r, const std::string& id) {
    std::vector<json> out;
    for (const auto& c : r.value("checks", json::array())) {
      if (c.value("id", "") == id) out.push_back(c);
    }
    return out;
  }

  // Every wanted finding is in the report, in this order among those of its
  // ID.
  static void expectFindings(const json& r, const std::vector<Want>& wants) {
    std::map<std::string, size_t> seen;
    for (const auto& w : wants) {
      auto found = withID(r, w.id);
      size_t& at = seen[w.id];
      ASSERT_LT(at, found.size()) << "no further finding " << w.id << " (" << w.title << ")\n" << r.dump(2);
      const json& f = found[at++];
      EXPECT_EQ(f.value("status", ""), w.status) << f.dump(2);
      if (!w.title.empty()) {
        EXPECT_EQ(f.value("title", ""), w.title) << f.dump(2);
      }
      const std::string msg = f.value("message", "");
      if (!w.message.empty() && w.message[0] == '~') {
        EXPECT_NE(msg.find(w.message.substr(1)), std::string::npos) << "wanted: " << w.message << "\n" << f.dump(2);
      } else if (!w.message.empty()) {
        EXPECT_EQ(msg, w.message) << f.dump(2);
      }
    }
  }

  std::string siteURL() const { return "http://" + std::string(KRYVANE_REPO_HOST_TEXT) + "/config.toml"; }
  std::string controllerURL(const std::string& release = "", const std::string& sub = "") const {
    return "http://" + std::string(KRYVANE_REPO_HOST_TEXT) + "/" + Stand::controllerFolder(release, sub) +
           "/controller.exe";
  }

  std::unique_ptr<Stand> stand_;
  testsupport::TestCA ca_{"kryvane check test CA"};
  testsupport::TempDir files_;
  std::unique_ptr<devbackend::Server> tlsBackend_;
  Stand::Run last_;
};

TEST_F(Check, HealthySetUpPassesWithOneRequestPerFile) {
  healthy();
  json r = report();
  EXPECT_EQ(last_.exitCode, 0) << r.dump(2);
  for (const auto& c : r["checks"]) {
    const std::string st = c.value("status", "");
    EXPECT_TRUE(st == "ok" || st == "skip") << c.dump(2);
  }
  const std::string host = std::string(KRYVANE_REPO_HOST_TEXT);
  expectFindings(
      r,
      {
          {"config.parse", "ok", "controller.toml parses", "1 key"},
          {"config.value", "ok", "Config values",
           "no configPrefix, controllerRelease or controllerSubvariant: controller.toml and the default "
           "controller"},
          {"config.site-signature", "ok", "Site config signature",
           "~verified against the production master certificate"},
          {"config.site", "ok", "Site config",
           fmt::format("host {}:{}, network {}", stand_->hostAddress(), tlsBackend_->port(), stand_->vmSubnet())},
          {"version.backend", "ok", "backend version", "3.13.0 (needs 3.13.0 or later)"},
          {"network.site-config", "ok", "Site config " + siteURL(), "~and config.toml.sig fetched"},
          {"network.backend", "ok", "Backend", "~reachable, GET /info 200 in "},
          {"network.controller", "ok", "Controller " + controllerURL(), "~and its signature are in the repository ("},
          {"system.uuid", "ok", "VM ID (SMBIOS UUID)", stand_->uuid()},
          {"system.ip", "ok", "VM address in " + stand_->vmSubnet(), stand_->vmAddress()},
          {"system.fips-config", "skip", "", "FIPSModeOff = true: the stub does not use FIPS"},
          {"system.fips", "skip", "FIPS provider", "FIPSModeOff = true: the stub does not use FIPS"},
          {"logs.file", "skip", "Log " + (stand_->installDir() / "controller.log").string(), "does not exist yet"},
      });
  auto fc = withID(r, "system.fips-config");
  ASSERT_EQ(fc.size(), 1U);
  // The report order: config, version, files, network, system, logs last.
  ASSERT_FALSE(r["checks"].empty());
  EXPECT_EQ(r["checks"].back().value("id", ""), "logs.file");
  EXPECT_EQ(r.value("configFile", ""), (stand_->installDir() / "controller.toml").string());
  EXPECT_EQ(r["summary"].value("fail", -1), 0);

  // Every probe of the repository once: one GET per file, one HEAD per
  // controller file; one GET /info at the backend.
  std::vector<std::string> log = stand_->accessLog();
  auto count = [&](const std::string& prefix) {
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("GET /config.toml "), 1);
  EXPECT_EQ(count("GET /config.toml.sig "), 1);
  EXPECT_EQ(count("HEAD /" + Stand::controllerFolder("", "") + "/controller.exe "), 1);
  EXPECT_EQ(count("HEAD /" + Stand::controllerFolder("", "") + "/controller.exe.sig "), 1);
  EXPECT_EQ(log.size(), 4U) << fmt::format("{}", fmt::join(log, "\n"));
  EXPECT_EQ(tlsBackend_->stats().requests, 1);

  // Nothing is left behind by the access probes.
  for (const auto& dir : {stand_->installDir(), stand_->tempRoot()}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().rfind(".kryvane-selfcheck-", 0), std::string::npos) << e.path();
    }
  }
}

// One broken set-up: what to do to the healthy stand, what to expect.
struct Broken {
  std::string name;
  std::function<void(Check&, Stand&)> breakIt;
  int exitCode;
  std::function<std::vector<Want>(Check&, Stand&)> wants;
  std::vector<std::string> env = {};
};

class CheckBroken : public Check {
 public:
  json run(const Broken& b) {
    SCOPED_TRACE(b.name);
    healthy();
    b.breakIt(*this, *stand_);
    json r = report({}, b.env);
    EXPECT_EQ(last_.exitCode, b.exitCode) << r.dump(2) << last_.err;
    expectFindings(r, b.wants(*this, *stand_));
    return r;
  }
  void publishSiteText(const std::string& text) { stand_->publish("config.toml", text); }
  // The TLS backend's host:port, the backend started first when needed.
  std::string backendHostPortOr() {
    if (!tlsBackend_) healthy();
    return fmt::format("{}:{}", stand_->hostAddress(), tlsBackend_->port());
  }
  std::string backendHostPort() { return fmt::format("{}:{}", stand_->hostAddress(), tlsBackend_->port()); }
};

TEST_F(CheckBroken, SiteConfigMissing) {
  run({"404", [](Check&, Stand& s) { fs::remove(s.repoDir() / "config.toml"); }, 2,
       [](Check& c, Stand&) {
         return std::vector<Want>{
             {"config.site-signature", "skip", "Site config signature", "config.toml was not fetched (see NETWORK)"},
             {"config.site", "skip", "Site config", "config.toml was not fetched (see NETWORK)"},
             {"version.backend", "skip", "backend version",
              "unknown: GET /info did not return a version (see NETWORK)"},
             {"network.site-config", "fail", "Site config " + c.siteURL(),
              "GET " + c.siteURL() + ": 404, the config server does not have it"},
             {"network.backend", "skip", "Backend", "unknown: the site config could not be used (see Site config)"},
             {"system.ip", "skip", "VM address",
              "unknown network: the site config could not be used (see Site config)"},
         };
       }});
}

TEST_F(CheckBroken, SiteConfigUnsigned) {
  run({"no .sig", [](Check&, Stand& s) { fs::remove(s.repoDir() / "config.toml.sig"); }, 2,
       [](Check& c, Stand&) {
         return std::vector<Want>{{"network.site-config", "fail", "Site config " + c.siteURL(),
                                   "GET " + c.siteURL() + ".sig: 404, the config server does not have it"}};
       }});
}

TEST_F(CheckBroken, SiteConfigSignedByAForeignCA) {
  run({"foreign CA",
       [](Check& c, Stand& s) {
         const std::string dir = c.files_.path().string();
         // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
         ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=foreign -days 2 "
                                           "-keyout {0}/f.key -out {0}/f.pem 2>/dev/null",
                                           dir)
                                   .c_str()),
                   0);
         // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
         ASSERT_EQ(std::system(fmt::format("{}/scripts/openssl_sign.sh {} {}/f.key {}/f.pem", KRYVANE_SOURCE_DIR_TEXT,
                                           (s.repoDir() / "config.toml").string(), dir, dir)
                                   .c_str()),
                   0);
       },
       2,
       [](Check& c, Stand&) {
         return std::vector<Want>{
             {"config.site-signature", "fail", "Site config signature", "~" + c.siteURL() + " does not verify: "},
             {"config.site", "skip", "Site config", "config.toml does not verify, so the stub does not use it"},
             {"network.site-config", "ok", "Site config " + c.siteURL(), "~fetched"},
             {"network.backend", "skip", "Backend", "unknown: the site config could not be used (see Site config)"},
         };
       }});
}

TEST_F(CheckBroken, SiteConfigValues) {
  const Broken cases[] = {
      {"malformed TOML", [](Check& c, Stand&) { static_cast<CheckBroken&>(c).publishSiteText("host = \n"); }, 2,
       [](Check& c, Stand&) {
         return std::vector<Want>{{"config.site", "fail", "Site config", "~" + c.siteURL() + " does not parse: "}};
       }},
      {"bad host, default network, noTLS",
       [](Check& c, Stand&) {
         static_cast<CheckBroken&>(c).publishSiteText("host = \"https://user:pw@backend.example\"\nnoTLS = true\n");
       },
       2,
       [](Check&, Stand&) {
         return std::vector<Want>{
             {"config.site", "fail", "Site config host",
              "\"https://user:***@backend.example\" is not a host name: the stub adds https:// itself, so host takes a "
              "name and an optional port"},
             {"config.site", "warn", "Site config noTLS",
              "is true: the stub registers with the backend over plain HTTP"},
         };
       }},
      {"bad network",
       [](Check& c, Stand&) {
         auto& b = static_cast<CheckBroken&>(c);
         b.publishSiteText(fmt::format("host = \"{}\"\nnetwork = \"10.0.0.0/33\"\n", b.backendHostPort()));
       },
       2,
       [](Check&, Stand&) {
         return std::vector<Want>{
             {"config.site", "fail", "Site config network",
              "\"10.0.0.0/33\" is not a CIDR network: the stub cannot register"},
             {"system.ip", "skip", "VM address", "network \"10.0.0.0/33\" is not valid (see CONFIG)"},
         };
       }},
      {"network without the VM",
       [](Check& c, Stand&) {
         auto& b = static_cast<CheckBroken&>(c);
         b.publishSiteText(fmt::format("host = \"{}\"\nnetwork = \"172.31.250.0/24\"\n", b.backendHostPort()));
       },
       2,
       [](Check&, Stand&) {
         return std::vector<Want>{
             {"system.ip", "fail", "VM address in 172.31.250.0/24",
              "the VM has none; the stub retries every 5 seconds and does not register until it has one"}};
       }},
  };
  for (const auto& b : cases) {
    run(b);
    if (HasFatalFailure()) return;
  }
}

TEST_F(CheckBroken, Backend) {
  const Broken cases[] = {
      {"down", [](Check& c, Stand&) { c.tlsBackend_->stop(); }, 2,
       [](Check& c, Stand&) {
         auto& b = static_cast<CheckBroken&>(c);
         return std::vector<Want>{
             {"version.backend", "skip", "backend version",
              "unknown: GET /info did not return a version (see NETWORK)"},
             {"network.backend", "fail", "Backend",
              "https://" + b.backendHostPort() + ": connection refused: nothing is listening on " +
                  b.backendHostPort()},
         };
       }},
  };
  for (const auto& b : cases) run(b);
}

TEST_F(CheckBroken, BackendOldVersionAndUnknownCA) {
  run({"old version",
       [](Check& c, Stand&) {
         c.tlsBackend_->setInfo(json{{"version", "3.12.9"}});
       },
       2,
       [](Check&, Stand&) {
         return std::vector<Want>{
             {"version.backend", "fail", "backend version", "3.12.9 is too old: this version needs 3.13.0 or later"}};
       }});
  run({"unknown CA",
       [](Check& c, Stand&) {
         c.tlsBackend_->setInfo(json{{"version", "3.13.0"}});
         testsupport::writeFile(c.caFile(), testsupport::TestCA("another CA").certPEM());
       },
       2,
       [](Check& c, Stand&) {
         return std::vector<Want>{{"network.backend", "fail", "Backend",
                                   "https://" + static_cast<CheckBroken&>(c).backendHostPort() +
                                       ": the server's certificate is not trusted (signed by an unknown authority)"}};
       }});
}

TEST_F(CheckBroken, Controller) {
  const Broken cases[] = {
      {"missing",
       [](Check&, Stand& s) { fs::remove(s.repoDir() / (Stand::controllerFolder("", "") + "/controller.exe")); }, 2,
       [](Check& c, Stand&) {
         return std::vector<Want>{{"network.controller", "fail", "Controller " + c.controllerURL(),
                                   "controller.exe is not in the repository: the stub cannot start the controller"}};
       }},
      {"subvariant missing, default there",
       [](Check&, Stand& s) {
         s.publishController();
         s.writeLocalConfig("FIPSModeOff = true\ncontrollerSubvariant = \"gpu\"\ncontrollerRelease = \"\"\n");
       },
       1,
       [](Check& c, Stand&) {
         return std::vector<Want>{
             {"network.controller", "warn", "Controller " + c.controllerURL("", "gpu"),
              "controller.exe is not in the repository: the stub cannot start the controller; the stub falls back to "
              "the default controller"},
             {"network.controller", "ok", "Controller " + c.controllerURL(),
              "~and its signature are in the repository"},
         };
       }},
  };
  for (const auto& b : cases) run(b);
}

class CheckNoHead : public CheckBroken {
  std::string nginxConfig() override { return "if ($request_method = HEAD) { return 405; }"; }
};

TEST_F(CheckNoHead, RepositoryWithoutHEADIsASkip) {
  run({"405", [](Check&, Stand&) {}, 0,
       [](Check& c, Stand&) {
         return std::vector<Want>{{"network.controller", "skip", "Controller " + c.controllerURL(),
                                   "the repository does not answer HEAD requests (405 Method Not Allowed)"}};
       }});
}

TEST_F(CheckBroken, LocalConfiguration) {
  const std::string main = stand_->installDir() / "controller.toml";
  const Broken cases[] = {
      {"missing", [](Check&, Stand& s) { fs::remove(s.installDir() / "controller.toml"); }, 2,
       [main](Check&, Stand&) {
         return std::vector<Want>{
             {"config.parse", "fail", "controller.toml", main + " does not exist"},
             {"network.controller", "skip", "Controller", "controller.toml does not load (see CONFIG)"}};
       }},
      {"unparsable", [](Check&, Stand& s) { s.writeLocalConfig("FIPSModeOff = true\n[debug\n"); }, 2,
       [](Check&, Stand&) {
         return std::vector<Want>{
             {"config.parse", "fail", "controller.toml does not parse", ""},
             {"network.controller", "skip", "Controller", "controller.toml does not load (see CONFIG)"}};
       }},
      {"unknown, newer, removed and twice-spelt keys",
       [](Check&, Stand& s) {
         s.writeLocalConfig(
             "FIPSModeOff = true\ncontrollerRelease = \"\"\nControllerRelease = \"\"\nbogusKey = 1\n[debug]\nlogLevel "
             "= "
             "3\ndebugMode = true\n[batch.nfs]\nserver = \"x\"\n");
       },
       1,
       [](Check&, Stand&) {
         return std::vector<Want>{
             {"config.parse", "ok", "controller.toml parses", ""},
             {"config.removed-key", "warn", "Key debug.logLevel is no longer used",
              "the VM controller no longer reads it: ve-rivideziz 3.12.0 replaced it with debug.debugMode"},
             {"config.unknown-key", "warn", "Unknown key bogusKey", "~ignored by this version"},
             {"config.duplicate-key", "warn", "Key controllerRelease is set twice", ""},
         };
       }},
      {"prefix selects a missing file, negative delay",
       [](Check&, Stand& s) {
         s.writeLocalConfig("FIPSModeOff = true\nconfigPrefix = \"lab\"\n[registrationConfig]\ndelaySeconds = -1\n");
       },
       1,
       [main](Check&, Stand& s) {
         return std::vector<Want>{
             {"config.value", "warn", "configPrefix",
              "\"lab\" selects " + (s.installDir() / "lab-controller.toml").string() +
                  ", which does not exist; the stub falls back to controller.toml"},
             {"config.value", "warn", "registrationConfig.delaySeconds",
              "-1 is negative; the stub registers without a delay"},
         };
       }},
      {"a value only the controller rejects",
       [](Check&, Stand& s) { s.writeLocalConfig("FIPSModeOff = true\n[terminal]\nenabled = \"yes\"\n"); }, 2,
       [](Check&, Stand&) {
         return std::vector<Want>{{"config.parse", "fail", "controller.toml does not load in the controller", ""}};
       }},
  };
  for (const auto& b : cases) run(b);
  // No other key reports: the newer key debug.debugMode and the table
  // batch.nfs are known to later controllers.
}

TEST_F(CheckBroken, Fips) {
  run({"on without a provider", [](Check&, Stand& s) { s.writeLocalConfig("controllerRelease = \"\"\n"); }, 2,
       [](Check&, Stand&) {
         return std::vector<Want>{{"system.fips", "fail", "FIPS provider", "~does not load: "}};
       }});
  stand_->installFIPS();
  const std::string dir = stand_->installDir().string();
  run({"on with OpenSSL's FIPS provider",
       [](Check&, Stand&) {},
       0,
       [dir](Check&, Stand&) {
         return std::vector<Want>{
             {"system.fips-config", "ok", "FIPS in " + dir + "/openssl.cnf",
              "includes " + dir + "/fipsmodule.cnf and activates the provider"},
             {"system.fips", "ok", "FIPS provider", "loads: FIPS mode is on and the VM's key was generated with it"},
         };
       },
       {"OPENSSL_CONF=" + dir + "/openssl.cnf", "OPENSSL_MODULES=" + dir + "/lib64/ossl-modules"}});
}

TEST_F(CheckBroken, LogWithRecentErrorLines) {
  json r = run({"errors in the log",
                [](Check&, Stand& s) {
                  std::string log;
                  for (int i = 0; i < 8; ++i) log += fmt::format("{{\"level\":\"info\",\"msg\":\"line {}\"}}\n", i);
                  log += "failed to fetch https://u:secret@h/x?token=abc\nall fine\nerror: disk full\n";
                  testsupport::writeFile(s.installDir() / "controller.log", log);
                },
                0,
                [](Check&, Stand& s) {
                  return std::vector<Want>{{"logs.file", "ok", "Log " + (s.installDir() / "controller.log").string(),
                                            "~s ago; last error: error: disk full"}};
                }});
  auto log = withID(r, "logs.file");
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0]["details"], json({"failed to fetch https://u:***@h/x?token=***", "error: disk full"}));
}

// A site configuration whose host holds user information: the password is
// shown nowhere, in text or JSON, and the host is a failure, since the stub
// would send it to the backend.
TEST_F(CheckBroken, SecretHostIsHiddenAndRefused) {
  const std::string secret = "s3cretPW";
  auto publish = [&](Check& c, const std::string& host) {
    static_cast<CheckBroken&>(c).publishSiteText(
        fmt::format("host = \"{}\"\nnetwork = \"{}\"\n", host, stand_->vmSubnet()));
  };
  struct Case {
    std::string name;
    std::string host;  // {} is the backend's host:port
    std::string shown;
  } cases[] = {
      {"user and password", "admin:" + secret + "@{}", "admin:***@{}"},
      {"password only", ":" + secret + "@{}", ":***@{}"},
      {"user only", "admin@{}", "admin@{}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string hp = backendHostPortOr();
    const std::string host = fmt::format(fmt::runtime(tc.host), hp);
    const std::string shown = fmt::format(fmt::runtime(tc.shown), hp);
    json r = run({tc.name, [&](Check& c, Stand&) { publish(c, host); }, 2,
                  [&](Check&, Stand&) {
                    return std::vector<Want>{
                        {"config.site", "fail", "Site config host",
                         "\"" + shown +
                             "\" holds user information before \"@\": the stub would send it to the backend, and host "
                             "takes a name and an optional port"},
                    };
                  }});
    EXPECT_EQ(r.dump().find(secret), std::string::npos) << r.dump(2);
    auto text = stand_->runProgram({"check", "-v", "-no-color", "-timeout", "10s"}, {"SSL_CERT_FILE=" + caFile()});
    EXPECT_EQ(text.out.find(secret), std::string::npos) << text.out;
    EXPECT_EQ(text.err.find(secret), std::string::npos) << text.err;
    EXPECT_NE(text.out.find(shown), std::string::npos) << text.out;
  }
}

// A look-up of the repository host once outlived the time limit and read
// as a resolver failure.
TEST_F(CheckBroken, ASilentDNSServerEndsAtTheTimeLimit) {
  {
    healthy();
    stand_->silenceDNS();
    const auto start = Clock::now();
    last_ = stand_->runProgram({"check", "-json", "-timeout", "300ms"}, {"SSL_CERT_FILE=" + caFile()},
                               std::chrono::seconds(60));
    ASSERT_TRUE(last_.finished) << "the check outlived its time limits";
    json r = json::parse(last_.out, nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << last_.out << last_.err;
    expectFindings(r, {{"network.vmc-host", "fail", "Config server " + std::string(KRYVANE_REPO_HOST_TEXT),
                        "cannot resolve " + std::string(KRYVANE_REPO_HOST_TEXT) + ": the look-up timed out"}});
    // Seventeen checks of at most 300 ms each, and the program's start.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  }
}

// A limit so long that its deadline wrapped into the past once made every
// network check time out; a long error page hid the answer's status.
TEST_F(CheckBroken, LongTimeLimitsAndLongAnswers) {
  {
    SCOPED_TRACE("a time limit of centuries");
    healthy();
    json r = report({"-timeout", "2562047h47m16s"});
    EXPECT_EQ(last_.exitCode, 0) << r.dump(2);
    for (const auto& c : r["checks"]) {
      EXPECT_EQ(c.value("message", "").find("timed out"), std::string::npos) << c.dump(2);
    }
  }
  {
    SCOPED_TRACE("a 503 with a 9 MiB body");
    tlsBackend_->addFault({.path = "/info",
                           .status = 503,
                           .body = "overloaded " + std::string(size_t{9} << 20U, 'x'),
                           .contentType = "text/plain"});
    json r = report();
    expectFindings(r, {{"network.backend", "fail", "Backend",
                        "https://" + backendHostPortOr() + ": GET /info answered 503 Service Unavailable"}});
    auto b = withID(r, "network.backend");
    ASSERT_EQ(b.size(), 1U);
    EXPECT_EQ(b[0]["details"][0].get<std::string>().rfind("overloaded xxx", 0), 0U) << b[0].dump(2);
  }
  {
    SCOPED_TRACE("a 410");
    tlsBackend_->addFault({.path = "/info", .status = 410, .body = "", .contentType = "text/plain"});
    json r = report();
    expectFindings(r, {{"network.backend", "fail", "Backend",
                        "https://" + backendHostPortOr() + ": GET /info answered 410 Gone"}});
  }
}

// Zero, negative and unparsable limits are usage errors, before any check.
TEST_F(Check, TimeLimitsThatEndBeforeTheyStartAreUsageErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "the time limit must be above zero"},
      {"-1s", "the time limit must be above zero"},
      {"0s", "the time limit must be above zero"},
      {"abc", "parse error"},
  };
  for (const auto& [value, why] : cases) {
    auto r = stand_->runProgram({"check", "-timeout", value});
    EXPECT_EQ(r.exitCode, 3) << value;
    EXPECT_EQ(r.out, "") << value;
    EXPECT_EQ(r.err.rfind("invalid value \"" + value + "\" for flag -timeout: " + why + "\nUsage of check:\n", 0), 0U)
        << r.err;
  }
}

// What is not a regular file where the check reads one: it says so and
// finishes, where a FIFO once held it for ever.
TEST_F(CheckBroken, FIFOsEndAsFindings) {
  auto fifo = [](const fs::path& p) {
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
  };
  struct Case {
    std::string name;
    std::function<void(Stand&)> breakIt;
    std::vector<Want> wants;
  };
  const std::string dir = stand_->installDir().string();
  const Case cases[] = {
      {"controller.toml",
       [&](Stand& s) { fifo(s.installDir() / "controller.toml"); },
       {{"config.parse", "fail", "controller.toml", dir + "/controller.toml is not a regular file"},
        {"files.access", "fail", "config " + dir + "/controller.toml", "is not a file"}}},
      {"the prefixed file",
       [&](Stand& s) {
         s.writeLocalConfig("FIPSModeOff = true\nconfigPrefix = \"lab\"\n");
         fifo(s.installDir() / "lab-controller.toml");
       },
       {{"config.parse", "fail", "lab-controller.toml", dir + "/lab-controller.toml is not a regular file"}}},
      {"controller.log",
       [&](Stand& s) { fifo(s.installDir() / "controller.log"); },
       {{"files.access", "fail", "controller log " + dir + "/controller.log", "is not a file"},
        {"logs.file", "skip", "Log " + dir + "/controller.log",
         "open " + dir + "/controller.log: is not a regular file"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    healthy();
    // The last case's FIFOs go first: writing into one would block.
    for (const char* name : {"controller.toml", "lab-controller.toml", "controller.log"}) {
      fs::remove(stand_->installDir() / name);
    }
    stand_->writeLocalConfig("FIPSModeOff = true\n");
    tc.breakIt(*stand_);
    last_ = stand_->runProgram({"check", "-json", "-timeout", "5s"}, {"SSL_CERT_FILE=" + caFile()},
                               std::chrono::seconds(90));
    ASSERT_TRUE(last_.finished) << "the check hung";
    json r = json::parse(last_.out, nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << last_.out << last_.err;
    for (const auto& w : tc.wants) {
      const auto all = withID(r, w.id);
      auto f = std::find_if(all.begin(), all.end(), [&](const json& c) { return c.value("title", "") == w.title; });
      ASSERT_NE(f, all.end()) << w.id << " " << w.title << "\n" << r.dump(2);
      EXPECT_EQ(f->value("status", ""), w.status) << f->dump(2);
      EXPECT_EQ(f->value("message", ""), w.message) << f->dump(2);
    }
  }
}

// A controller.toml of 200,000 keys (some 3 MB) once kept the check busy
// for many minutes; it now ends within the check's time limit with a
// report of bounded size.
TEST_F(CheckBroken, AConfigOfManyKeysEndsWithinTheTimeLimit) {
  healthy();
  std::string text = "FIPSModeOff = true\n";
  for (int i = 0; i < 200000; ++i) text += "unknownKey" + std::to_string(i) + " = 1\n";
  stand_->writeLocalConfig(text);
  last_ = stand_->runProgram({"check", "-json", "-timeout", "5s"}, {"SSL_CERT_FILE=" + caFile()},
                             std::chrono::seconds(120));
  ASSERT_TRUE(last_.finished) << "the check outlived its time limits";
  json r = json::parse(last_.out, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << last_.out.substr(0, 2000) << last_.err;
  expectFindings(r, {{"config.parse", "ok", "controller.toml parses", "200001 keys"}});
  auto unknown = withID(r, "config.unknown-key");
  EXPECT_LE(unknown.size(), 101U);
  EXPECT_GE(unknown.size(), 1U);
  EXPECT_LT(last_.out.size(), size_t{1} << 20U) << "the report grows with the keys";
}

// A log that a start emptied does not show the errors of an old rotated
// file as the last ones; one that rotation began does, labelled.
TEST_F(CheckBroken, RotatedLogOnlyWhenItIsThePartJustBefore) {
  const fs::path log = stand_->installDir() / "controller.log";
  const fs::path old = stand_->installDir() / "controller.log.1";
  auto age = [](const fs::path& p, std::chrono::hours h) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - h);
  };
  struct Case {
    std::string name;
    std::string logText;
    std::string message;
    json details;
  } cases[] = {
      {"emptied at a start", "", "~s ago", nullptr},
      {"written since a start", "{\"data\":\"started\"}\n", "~s ago", nullptr},
      {"begun by rotation",
       "{\"id\":0,\"ts\":\"2026-01-01T00:00:00Z\",\"log_level\":\"Info\",\"data\":\"log rotated: earlier lines are in "
       "controller.log.1\",\"context\":{\"user_id\":\"\"}}\n",
       "~s ago; last error: controller.log.1 (written 30d ago): fatal: disk failed",
       json{"controller.log.1 (written 30d ago): fatal: disk failed"}},
  };
  for (const auto& tc : cases) {
    json r = run({tc.name,
                  [&](Check&, Stand&) {
                    testsupport::writeFile(old, "fatal: disk failed\n");
                    age(old, std::chrono::hours(24 * 30));
                    testsupport::writeFile(log, tc.logText);
                  },
                  0,
                  [&](Check&, Stand&) {
                    return std::vector<Want>{{"logs.file", "ok", "Log " + log.string(), tc.message}};
                  }});
    auto f = withID(r, "logs.file");
    ASSERT_EQ(f.size(), 1U);
    EXPECT_EQ(f[0].value("details", json()), tc.details) << tc.name;
  }
}

// Secrets in log lines, as the controller writes them, in every form.
TEST_F(CheckBroken, LogSecretsInEveryForm) {
  json r = run({"secrets",
                [](Check&, Stand& s) {
                  testsupport::writeFile(s.installDir() / "controller.log",
                                         "error: login {\"user\":\"bob\",\"password\":\"hunter2\"}\n"
                                         "request failed: Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.c2ln\n"
                                         "proxy error: Proxy-Authorization: Basic YWRtaW46czNjcmV0\n"
                                         "failed: X-Api-Key: k3yk3y, retrying\n");
                },
                0,
                [](Check&, Stand& s) {
                  return std::vector<Want>{{"logs.file", "ok", "Log " + (s.installDir() / "controller.log").string(),
                                            "~s ago; last error: failed: X-Api-Key: ***, retrying"}};
                }});
  auto log = withID(r, "logs.file");
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0]["details"],
            json({"error: login {\"user\":\"bob\",\"password\":\"***\"}", "request failed: Authorization: Bearer ***",
                  "proxy error: Proxy-Authorization: Basic ***", "failed: X-Api-Key: ***, retrying"}));
  for (const char* secret : {"hunter2", "eyJhbGciOiJIUzI1NiJ9", "YWRtaW46czNjcmV0", "k3yk3y"}) {
    EXPECT_EQ(r.dump().find(secret), std::string::npos) << secret;
  }
}

// Standard descriptors closed at start: nothing the program opens later
// takes their number, so the report goes where it should (or nowhere).
TEST_F(CheckBroken, ClosedStandardDescriptors) {
  healthy();
  struct Case {
    std::string closeFds;
    bool reportReadable;
  } cases[] = {
      {">&-", false},
      {"<&- 2>&-", true},
      {"<&- >&- 2>&-", false},
      {"<&-", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.closeFds);
    auto r = stand_->runProgram({"check", "-json", "-timeout", "10s"}, {"SSL_CERT_FILE=" + caFile()},
                                std::chrono::seconds(120), tc.closeFds);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    if (tc.reportReadable) {
      json j = json::parse(r.out, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << r.out;
      EXPECT_EQ(j.value("exitCode", -1), 0);
    } else {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, "");
  }
}

// The whole text report of a broken set-up, with the stand's own names
// (directories, addresses, build) replaced by fixed words.
TEST_F(Check, TextReportOfABrokenSetUpMatchesTheGoldenFile) {
  stand_->writeLocalConfig("configPrefix = \"lab\"\n[registrationConfig]\ndelaySeconds = -5\n");
  stand_->publish("config.toml", "host = \"127.0.0.1:1/x\"\nnoTLS = true\n");
  last_ = stand_->runProgram({"-t", "-no-color", "-timeout", "5s"}, {"SSL_CERT_FILE=/nonexistent"});
  EXPECT_EQ(last_.exitCode, 2) << last_.out << last_.err;
  std::string text = last_.out;
  const std::pair<std::string, std::string> names[] = {
      {stand_->installDir().string(), "/INSTALL"},       {stand_->tempRoot().string(), "/TMP"},
      {std::string(KRYVANE_REPO_HOST_TEXT), "REPO"},     {stand_->uuid(), "UUID"},
      {std::string(KRYVANE_SOURCE_DIR_TEXT), "/SOURCE"},
  };
  for (const auto& [from, to] : names) {
    for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size()) text.replace(p, from.size(), to);
  }
  text = std::regex_replace(text, std::regex(R"(kryvane-vmc-stub(:?) \S+ (·|\(commit [^)]*\)))"),
                            "kryvane-vmc-stub$1 VERSION $2");
  text = std::regex_replace(text, std::regex(R"(\(commit [^)]*\))"), "(BUILD)");
  text = std::regex_replace(text, std::regex(R"(resolves to [0-9.:a-f, ]+)"), "resolves to ADDRESSES");
  text = std::regex_replace(text, std::regex(R"(addresses: [0-9.:a-f, ]+)"), "addresses: ADDRESSES");
  text = std::regex_replace(text, std::regex(R"(\([0-9.]+ MiB\))"), "(SIZE)");
  text = std::regex_replace(text, std::regex(R"( · checking as \S+)"), " · checking as USER");
  text = std::regex_replace(text, std::regex(R"(Properties \(<null>\)|SSL errors: .*)"), "SSL ERRORS");
  const std::string golden = std::string(KRYVANE_TESTDATA_DIR) + "/check-broken.txt";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read-only
  if (std::getenv("KRYVANE_UPDATE_GOLDEN") != nullptr) testsupport::writeFile(golden, text);
  EXPECT_EQ(text, testsupport::readFile(golden));
}

// An account without the service's rights: what it may not read is a
// "skip" that says how to check it, never a "fail".
TEST(CheckAsAnotherAccount, PermissionProblemsAreSkipsWithTheHint) {
  if (standUnavailable()) {
    GTEST_SKIP() << "needs root to run the program as nobody";
  }
  testsupport::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  fs::copy_file(KRYVANE_BINARY_TEXT, dir.path() / "kryvane-vm-svc");
  testsupport::writeFile(dir.path() / "controller.toml", "FIPSModeOff = true\n");
  fs::permissions(dir.path() / "controller.toml", fs::perms(0600));
  auto setpriv = platform::lookPath("setpriv");
  ASSERT_TRUE(setpriv.ok());
  auto r = platform::runProgram(Context::background(), *setpriv,
                                {"--reuid=65534", "--regid=65534", "--clear-groups",
                                 (dir.path() / "kryvane-vm-svc").string(), "check", "-json", "-timeout", "2s"},
                                {"PATH=/usr/bin:/bin", "TMPDIR=" + dir.path().string()}, std::chrono::seconds(2));
  json j = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
  EXPECT_EQ(j.value("user", ""), "nobody");
  const std::string hint =
      "; run -t from an elevated prompt (Run as administrator), or as SYSTEM, to check it the way the service "
      "(LocalSystem) sees it";
  const std::string cfg = (dir.path() / "controller.toml").string();
  bool sawConfig = false;
  bool sawTempNote = false;
  for (const auto& c : j["checks"]) {
    if (c.value("id", "") != "files.access") continue;
    if (c.value("title", "") == "config dir " + dir.path().string()) {
      EXPECT_EQ(c.value("status", ""), "skip") << c.dump(2);
      // The probe's name is random.
      EXPECT_TRUE(std::regex_match(c.value("message", ""),
                                   std::regex("nobody cannot write: open " + dir.path().string() +
                                              R"(/\.kryvane-selfcheck-[0-9a-z]+: permission denied; run -t .*)")))
          << c.dump(2);
    }
    if (c.value("title", "") == "temp dir") {
      sawTempNote = true;
      EXPECT_EQ(c.value("status", ""), "skip");
      EXPECT_EQ(c.value("message", ""),
                "the service runs as root and uses its temporary directory; run -t as root to check it");
    }
    if (c.value("title", "") == "config " + cfg) {
      sawConfig = true;
      EXPECT_EQ(c.value("status", ""), "skip") << c.dump(2);
      EXPECT_EQ(c.value("message", ""),
                fmt::format("nobody cannot read or write: open {}: permission denied{}", cfg, hint));
    }
  }
  EXPECT_TRUE(sawConfig) << j.dump(2);
  EXPECT_TRUE(sawTempNote) << j.dump(2);
}

}  // namespace
}  // namespace kryvane::e2e
