/*
 * Feeds TOML and JSON text through decodeTOML, decodeJSON and RawConfig::Decode, then compares the
 * resulting fields, the error texts and the re-encoded output. PortSet, Duration, permissions and
 * Linux IDs are also exercised directly, because the records depend on how those values parse and
 * print. Many expectations compare a complete string, so key order and error wording count as
 * behaviour here. The schema tests near the end walk the run-time description itself, so adding or
 * renaming a configuration key changes their expected counts and lists. Tests share no state, but
 * several reuse one target across successive decodes.
 */
#include "imageconfig/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kryvane::imageconfig {
namespace {

TEST(ControllerConfigJSON, NineKeysWithNullsAndOwnerZeroValues) {
  ControllerConfig c;
  c.TempDir = "/tmp/stub-1/vmc-tmp";
  c.UUID = "4C4C4544-0042";
  c.VMName = "vm<1>&";
  c.VMConfigID = "cfg";
  UserInfo owner;
  owner.ID = "u1";
  owner.PublicKeyDER = {1, 2, 3, 250};
  owner.AccountName = "alice";
  owner.FullName = "Alice A";
  c.Owner = owner;
  c.SiteConfig = RawConfig{"toml", "host = \"backend\"\n"};
  c.Options.TerminateOnStdinClosed = true;
  // Comparing the whole text pins the key order as well as the values. Unset optionals appear as
  // null instead of being dropped, while the owner's empty Groups leaves no key at all. The four
  // key bytes 1, 2, 3, 250 become "AQID" for the first three and "+g==" for the last.
  EXPECT_EQ(encodeJSON(c),
            R"({"key":null,"tempDir":"/tmp/stub-1/vmc-tmp","uuid":"4C4C4544-0042","vmName":"vm\u003c1\u003e\u0026",)"
            R"("vmConfigID":"cfg","owner":{"id":"u1","addedAt":"0001-01-01T00:00:00Z",)"
            R"("updatedAt":"0001-01-01T00:00:00Z","publicKeyDER":"AQID+g==","role":0,"permissions":0,)"
            R"("accountName":"alice","fullName":"Alice A","homeFolder":"","imported":false,"Password":""},)"
            R"("siteConfig":{"format":"toml","data":"host = \"backend\"\n"},"imageConfig":null,)"
            R"("options":{"terminateOnStdinClosed":true}})");

  ControllerConfig empty;
  // A default record still writes all nine keys, so a reader can tell an empty string from an
  // absent optional by "" against null.
  EXPECT_EQ(encodeJSON(empty),
            R"({"key":null,"tempDir":"","uuid":"","vmName":"","vmConfigID":"","owner":null,"siteConfig":null,)"
            R"("imageConfig":null,"options":{"terminateOnStdinClosed":false}})");
}

TEST(RecordsJSON, VMKeyAndInitScriptTravelAsBase64) {
  // The initializer order is EncryptedPEM, PublicDER, Password. The bytes 00 FF encode to "AP8=",
  // which shows that binary data containing a zero byte survives the trip.
  VMKey k{toBytes("-----BEGIN-----"), Bytes{0, 255}, toBytes("pw")};
  EXPECT_EQ(encodeJSON(k), R"({"pemKey":"LS0tLS1CRUdJTi0tLS0t","publicDER":"AP8=","password":"cHc="})");
  VMKey back;
  ASSERT_FALSE(decodeJSON(encodeJSON(k), back));
  EXPECT_EQ(back.EncryptedPEM, k.EncryptedPEM);
  EXPECT_EQ(back.PublicDER, k.PublicDER);
  EXPECT_EQ(back.Password, k.Password);

  PreregParams p;
  // INIT_SCRIPT reaches InitScript although its case differs from the init_script spelling used
  // below, and the unknown key "extra" is ignored without an error.
  ASSERT_FALSE(decodeJSON(R"({"controllerRelease":"3.13.4","INIT_SCRIPT":"V3JpdGUtSG9zdCBoaQ==","restart":true,
      "amendsConfig":true,"amendments":[{"field":"a.b","value":30,"priority":true},{"field":"x"}],"extra":1})",
                          p));
  EXPECT_EQ(p.ControllerRelease, "3.13.4");
  EXPECT_EQ(toString(p.InitScript), "Write-Host hi");
  EXPECT_TRUE(p.Restart);
  ASSERT_EQ(p.Amendments.size(), 2u);
  // The amendment's 30 has no decimal point in the text but is still stored as a float. Code that
  // applies amendments to integer fields has to allow for that.
  EXPECT_TRUE(p.Amendments[0].Value.is_number_float());  // as a JSON reader gives any number
  // An amendment without a "value" key keeps the default null, so absence and an explicit null
  // look alike afterwards.
  EXPECT_TRUE(p.Amendments[1].Value.is_null());

  PreregParams bad;
  // The percent sign is outside the base64 alphabet, so the error points at the very first input
  // byte.
  Error e = decodeJSON(R"({"init_script":"%%%"})", bad);
  EXPECT_EQ(e.text(), "illegal base64 data at input byte 0");
  Error e2 = decodeJSON(R"({"restart":"yes"})", bad);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.text(), "json: cannot unmarshal string into field PreregParams.restart of type bool");
}

TEST(RecordsJSON, UserGroupsOnlyWhenPresent) {
  UserInfo u;
  u.ID = "x";
  u.Role = Role::RoleManager;
  u.Permissions = Permission(5);
  u.CreatedAt = *parseRFC3339("2024-03-01T10:20:30.5+01:00");
  Group g;
  g.Name = "ops";
  u.Groups.push_back(g);
  std::string j = encodeJSON(u);
  // Times are written in UTC: 10:20:30.5 at offset +01:00 becomes 09:20:30.5Z, with the half
  // second kept.
  EXPECT_NE(j.find(R"("addedAt":"2024-03-01T09:20:30.5Z")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("role":1,"permissions":5)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("groups":[{"id":"","createdAt":"0001-01-01T00:00:00Z")"), std::string::npos) << j;
  UserInfo back;
  ASSERT_FALSE(decodeJSON(j, back));
  // The text now carries a different offset from the one parsed above, so equality here is about
  // the instant, not the original spelling.
  EXPECT_EQ(back.CreatedAt, u.CreatedAt);
  ASSERT_EQ(back.Groups.size(), 1u);
  EXPECT_EQ(back.Groups[0].Name, "ops");
}

TEST(PortSet, TomlValueForms) {
  auto doc = toml::parse("p = [22, \"80\", \"8000-8010\", 443.0]\n");
  ASSERT_TRUE(doc.ok());
  PortSet s;
  ASSERT_FALSE(s.decodeTOML(doc->root.at("p")));
  // The count is 22, 80 and 443 plus the eleven ports 8000 to 8010, both ends included, which
  // makes 14. The float 443.0 is accepted because it has no fractional part.
  EXPECT_EQ(s.Cardinality(), 14);
  EXPECT_TRUE(s.Get(22) && s.Get(80) && s.Get(443) && s.Get(8000) && s.Get(8010));
  EXPECT_FALSE(s.Get(8011));
  // Output is in ascending order with ranges expanded, so the input's order and its range notation
  // are not preserved.
  EXPECT_EQ(s.MarshalTOML(), "[22,80,443,8000,8001,8002,8003,8004,8005,8006,8007,8008,8009,8010]");
}

TEST(PortSet, DecodeErrors) {
  struct Case {
    toml::Value v;
    std::string err;
  };
  // The two oversized numbers fail at different stages. The text 99999999999 is already too large
  // for the integer parser, whereas 1 << 62 arrives as a valid integer and is refused by the port
  // range check. In the last case the outer array is accepted and its element at index 1 is
  // refused, since arrays may not nest.
  const Case cases[] = {
      {"0", "invalid port (0): port must be within range [1, 65535]"},
      {int64_t{0}, "invalid port (0): port must be within range [1, 65535]"},
      {"70000", "invalid port (70000): port must be within range [1, 65535]"},
      {"10-5", "in port range (10-5) min port greater than max port"},
      {"0-5", "min port in port range (0-5) out of range"},
      {"5-70000", "max port in port range (5-70000) out of range"},
      {80.5, "cannot specify fractional number as port: 80.500000"},
      {std::numeric_limits<double>::quiet_NaN(), "invalid number: nan"},
      {"web", "invalid port (web)"},
      {true, "expected integer, string, or array, got bool"},
      {"99999999999", "invalid port (99999999999): strconv.ParseInt: parsing \"99999999999\": value out of range"},
      {int64_t{1} << 62, "invalid port (4611686018427387904): port must be within range [1, 65535]"},
      {toml::Array{1, toml::Array{2}},
       "bad port value at index 1 (array): expected integer, string, or array, got array"},
  };
  for (const auto& c : cases) {
    PortSet s;
    Error e = s.decodeTOML(c.v);
    ASSERT_TRUE(e) << c.err;
    EXPECT_EQ(e.text(), c.err);
  }
  PortSet none;
  // A default-constructed TOML value is no error and leaves the set empty.
  EXPECT_FALSE(none.decodeTOML(toml::Value()));
  EXPECT_EQ(none.Len(), 0);
}

TEST(PortSet, JsonKeepsNumberText) {
  PortSet s;
  Error e = s.decodeJSON(R"([80, "x"])");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "bad port value at index 1 (x): invalid port (x)");
  // Elements are applied one by one, so a failing list leaves the ports before the bad entry in
  // the set. A caller must not treat the set as unchanged after an error.
  EXPECT_TRUE(s.Get(80));
  PortSet f;
  // Numerically 1e2 is port 100, but the number's original text is what gets parsed, and the
  // integer parser rejects an exponent.
  e = f.decodeJSON("[1e2]");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(),
            "bad port value at index 0 (1e2): invalid port (1e2): strconv.ParseInt: parsing \"1e2\": invalid syntax");
  PortSet n;
  EXPECT_FALSE(n.decodeJSON("null"));
  // A null element is skipped instead of being read as port 0, so only 443 is added.
  EXPECT_FALSE(n.decodeJSON("[null, 443]"));
  EXPECT_TRUE(n.Get(443));
  EXPECT_TRUE(n.decodeJSON("[1,"));
}

TEST(PortSet, Operations) {
  PortSet s;
  s.Set(80);
  // Set drops ports outside 1 to 65535 silently, so the cardinality below stays 1. CheckedSet is
  // the variant that reports them.
  s.Set(0);
  s.Set(65536);
  EXPECT_EQ(s.Cardinality(), 1);
  s.Clear(80);
  EXPECT_FALSE(s.Get(80));
  // Len is one past the highest member, not the number of members, and falls back to 0 once the
  // set is empty.
  EXPECT_EQ(s.Len(), 0);
  PortSet three;
  three.Set(3);
  // The text has one digit per port number starting at 0, so port 3 is the fourth digit and
  // nothing follows the highest member.
  EXPECT_EQ(three.String(), "0001");
  EXPECT_EQ(PortSet().String(), "");
  EXPECT_EQ(three.CheckedSet(-1).text(), "invalid port (-1): port must be within range [1, 65535]");

  PortSet a;
  a.SetRangeInclusive(-5, 10);  // clamped to 1..10
  EXPECT_EQ(a.Cardinality(), 10);
  EXPECT_FALSE(a.Get(0));
  PortSet b;
  b.SetRangeHalfOpen(8, 70000);  // 8..65535
  // Ports 8 to 65535 number 65535 - 8 + 1 = 65528, while Len counts from zero and gives 65536.
  EXPECT_EQ(b.Cardinality(), 65528);
  EXPECT_EQ(b.Len(), 65536);
  // The clone must be independent: c is intersected and extended below, and a is still expected to
  // hold 1 to 10 afterwards.
  PortSet c = a.Clone();
  c.Intersect(b);
  EXPECT_EQ(c.AsSliceU16(), (std::vector<uint16_t>{8, 9, 10}));
  c.Union(three);
  // Next looks strictly beyond its argument, so -1 starts an iteration, passing the last result
  // continues it, and a returned -1 ends it.
  EXPECT_EQ(c.Next(-1), 3);
  EXPECT_EQ(c.Next(3), 8);
  EXPECT_EQ(c.Next(10), -1);
  a.Difference(b);
  // Removing 8 and above from 1 to 10 leaves 1 to 7, hence a length of 8.
  EXPECT_EQ(a.Len(), 8);
  b.ClearRangeHalfOpen(0, 65000);
  // The end of a half-open range is excluded, so clearing up to 65000 removes 64999 and keeps
  // 65000.
  EXPECT_EQ(b.Next(-1), 65000);
  PortSet all;
  all.SetAll();
  // Port 0 stays out even when everything is set, so the full set has 65535 members, not 65536.
  EXPECT_EQ(all.Cardinality(), 65535);
  all.ClearAll();
  EXPECT_EQ(all.Cardinality(), 0);
  PortSet r;
  // A reversed range sets nothing and reports nothing, unlike the text form "10-5", which is a
  // decode error.
  r.SetRangeInclusive(10, 5);
  EXPECT_EQ(r.Cardinality(), 0);
}

TEST(Duration, TextForms) {
  struct Case {
    std::string text;
    int64_t ns;
    std::string canonical;
  };
  // The third column is the canonical text, which need not match the input: 1.5h is 5400 seconds
  // and prints as 1h30m0s. Smaller units are written even when zero once a larger one is present.
  const Case cases[] = {
      {"1h30m", 5400'000'000'000, "1h30m0s"},
      {"0", 0, "0s"},
      {"90s", 90'000'000'000, "1m30s"},
      {"1.5h", 5400'000'000'000, "1h30m0s"},
      {"500ms", 500'000'000, "500ms"},
      {"-2.5s", -2'500'000'000, "-2.5s"},
      {"1µs", 1000, "1µs"},
      {"3ns", 3, "3ns"},
      {"1h0m0s", 3600'000'000'000, "1h0m0s"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error();
    EXPECT_EQ(d->Duration.count(), c.ns) << c.text;
    EXPECT_EQ(durationString(*d), c.canonical);
  }
  // A bare 0 is accepted above, but any other number needs a unit. The value 9999999999h is about
  // 3.6e22 nanoseconds, beyond the 64-bit limit of about 9.2e18, so it must fail instead of
  // wrapping.
  for (const char* bad : {"", "5", "1x", "h", "9999999999h", ".s", "--1s"}) {
    EXPECT_FALSE(parseDuration(bad).ok()) << bad;
  }
}

TEST(RawConfig, DecodeByFormat) {
  RegistrationConfig r;
  EXPECT_FALSE(RawConfig({"toml", "delaySeconds = 5\n"}).Decode(r));
  EXPECT_EQ(r.DelaySeconds, 5);
  EXPECT_FALSE(RawConfig({"json", R"({"DelaySeconds": 7})"}).Decode(r));
  EXPECT_EQ(r.DelaySeconds, 7);
  EXPECT_EQ(RawConfig({"yaml", ""}).Decode(r).text(), "Unsupported format: yaml");
  EXPECT_EQ(RawConfig({"TOML", ""}).Decode(r).text(), "Unsupported format: TOML");
}

TEST(Users, PermissionsRolesAndIDs) {
  // Five is 1 + 4, the bits of PermUsers and PermFiles. String has names for single values and for
  // the full mask, so the two-bit value 3 falls back to its number, while StringSet lists the
  // members.
  EXPECT_EQ(Permission(5).StringSet(), "{PermUsers,PermFiles}");
  EXPECT_EQ(Permission(0).String(), "PermNone");
  EXPECT_EQ(Permission(3).String(), "Permission(3)");
  EXPECT_EQ(Permission(0).StringSingleOrSet(), "<none>");
  EXPECT_EQ(Permission(8).StringSingleOrSet(), "PermDownloadFiles");
  // 131071 is 2^17 - 1, all seventeen permission bits, which agrees with the NumSet check below.
  EXPECT_EQ(Permission(131071).String(), "PermAll");
  EXPECT_EQ(permMax.String(), "permMax");
  EXPECT_EQ(Permission(0).StringSet(), "{}");
  EXPECT_TRUE(Permission(7).Has(PermFiles));
  EXPECT_TRUE(Permission(0).Has(PermNone));
  EXPECT_EQ(PermAll.NumSet(), 17);
  EXPECT_EQ(Permission(6).Mask(PermFiles), PermFiles);
  EXPECT_EQ(roleString(static_cast<Role>(2)), "Role(2)");
  EXPECT_EQ(roleString(Role::RoleManager), "RoleManager");
  EXPECT_TRUE(validGroupName("a-b_c.1"));
  EXPECT_FALSE(validGroupName("a b"));

  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    // IDs are derived from the name alone, so they are repeatable but can collide. They stay
    // between 65536 and the largest signed 32-bit value, and at least 1991 of these 2000 names
    // must get distinct IDs.
    uint32_t id = GetLinuxID("user" + std::to_string(i));
    EXPECT_GE(id, 65536u);
    EXPECT_LE(id, 2147483647u);
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 1990u);
  EXPECT_EQ(GetLinuxID("alice"), GetLinuxID("alice"));
  UserInfo u;
  u.ID = "alice";
  EXPECT_EQ(u.UID(), GetLinuxID("alice"));
}

TEST(ImageConfigTOML, DecodesWithMetadata) {
  // The key idelTimeout and the table extra match no field. They must not fail the decode, only
  // show up in the metadata.
  const std::string text =
      "FIPSModeOff = true\n"
      "ConfigPrefix = \"site\"\n"
      "controllerRelease = \"3.13.4\"\n"
      "[tunnel]\n"
      "allowedPorts = [22, \"8000-8001\"]\n"
      "idleTimeout = \"5m\"\n"
      "idelTimeout = \"1m\"\n"
      "services = {ssh = 22}\n"
      "[extra]\n"
      "x = 1\n"
      "[commands.rootCommands.runEveryTimeCommands.a]\n"
      "b = \"c\"\n";
  ImageConfig c;
  DecodeMeta meta;
  ASSERT_FALSE(decodeTOML(text, c, &meta));
  EXPECT_TRUE(c.FIPSModeOff);
  EXPECT_EQ(c.ConfigPrefix, "site");
  ASSERT_TRUE(c.Tunnel.AllowedPorts.has_value());
  EXPECT_EQ(c.Tunnel.AllowedPorts->Cardinality(), 3);
  ASSERT_TRUE(c.Tunnel.IdleTimeout.has_value());
  EXPECT_EQ(c.Tunnel.IdleTimeout->Duration, std::chrono::minutes(5));
  EXPECT_EQ(c.Tunnel.Services.at("ssh"), 22);
  EXPECT_EQ(c.Commands.RootCommands.RETCommands.at("a").at("b"), "c");
  EXPECT_FALSE(c.Terminal.Scrollback.has_value());

  std::vector<std::string> undecoded;
  for (const auto& k : meta.undecoded) undecoded.push_back(toml::pathText(k));
  // Undecoded keys come in document order, and an unknown table is listed along with its contents.
  // The key services.ssh is absent because a map field consumes whatever keys it holds.
  EXPECT_EQ(undecoded, (std::vector<std::string>{"tunnel.idelTimeout", "extra", "extra.x"}));
  // Three top-level keys, six for tunnel including services.ssh, two for extra, and two for the
  // commands header and its b give 13. The header's implied parent tables are not counted.
  EXPECT_EQ(meta.keys.size(), 13u);  // services.ssh and the dotted header count too
  EXPECT_TRUE(meta.raw.at("tunnel").isTable());
}

TEST(ImageConfigTOML, ErrorForms) {
  ImageConfig c;
  // A value of the wrong type names line and key.
  Error e = decodeTOML("[registrationConfig]\ndelaySeconds = \"x\"\n", c);
  EXPECT_EQ(e.text(),
            "toml: line 2 (last key \"registrationConfig.delaySeconds\"): incompatible types: TOML value has type "
            "string; destination has type int");
  // A plain type mismatch carries its position only in the text. The cases below show the other
  // form, a ParseError whose line and key can be read as fields.
  EXPECT_EQ(e.as<toml::ParseError>(), nullptr);

  // A value's own decoder failing gives a positioned parse error.
  e = decodeTOML("[tunnel]\nserverPort = 1\nallowedPorts = [\"web\"]\n", c);
  ASSERT_TRUE(e);
  const auto* pe = e.as<toml::ParseError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->line, 3);
  EXPECT_EQ(pe->lastKey, "tunnel.allowedPorts");
  EXPECT_EQ(pe->message, "bad port value at index 0 (web): invalid port (web)");

  e = decodeTOML("[tunnel]\nidleTimeout = \"5 minutes\"\n", c);
  ASSERT_NE(e.as<toml::ParseError>(), nullptr);
  e = decodeTOML("[tunnel]\nwyrlLogLevel = 300\n", c);
  EXPECT_EQ(e.text(), "toml: line 2 (last key \"tunnel.wyrlLogLevel\"): 300 is out of range for uint8");

  // Metadata is there when a value fails to decode.
  DecodeMeta meta;
  e = decodeTOML("a = 1\n[debug]\nlogLevel = \"debug\"\n", c, &meta);
  ASSERT_TRUE(e);
  // The three keys are a, debug and debug.logLevel, so the key list is complete although decoding
  // stopped with an error.
  EXPECT_EQ(meta.keys.size(), 3u);
}

TEST(ImageConfigTOML, ExactKeyWinsOverOtherSpellings) {
  StubImageConfig s;
  // The exact spelling stands between two other spellings, so neither a first-wins nor a last-wins
  // rule would pass.
  ASSERT_FALSE(decodeTOML("ConfigPrefix = \"upper\"\nconfigPrefix = \"exact\"\nCONFIGPREFIX = \"caps\"\n", s));
  EXPECT_EQ(s.ConfigPrefix, "exact");
}

TEST(ImageConfigTOML, EncodeDecodeRoundTrip) {
  ImageConfig c;
  c.Debug.LogLevel = logger::LogLevel::Warning;
  c.Tunnel.AllowedPorts = PortSet();
  c.Tunnel.AllowedPorts->SetRangeInclusive(80, 82);
  c.Tunnel.IdleTimeout = Duration{std::chrono::seconds(90)};
  c.Tunnel.Services["ssh"] = 22;
  c.Users.CreateDirs = std::vector<std::string>{"a"};
  c.ControllerRelease = "1.2.3";
  auto text = toml::encodeTOML(toTOMLDocument(c));
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("idleTimeout = \"1m30s\""), std::string::npos) << *text;
  ImageConfig back;
  ASSERT_FALSE(decodeTOML(*text, back)) << *text;
  EXPECT_EQ(back.Debug.LogLevel, logger::LogLevel::Warning);
  EXPECT_EQ(*back.Tunnel.AllowedPorts, *c.Tunnel.AllowedPorts);
  EXPECT_EQ(back.Tunnel.IdleTimeout->Duration, std::chrono::seconds(90));
  EXPECT_EQ(*back.Users.CreateDirs, std::vector<std::string>{"a"});
  // An unset optional has to be left out of the TOML text, otherwise it would come back as a
  // present, empty list.
  EXPECT_FALSE(back.Users.CreateHiddenDirs.has_value());
  // Comparing the JSON of both records covers the fields that are not checked one by one above.
  EXPECT_EQ(encodeJSON(back), encodeJSON(c));
}

// A walk over the schema as the self-check makes it: every key path, with
// "*" for map keys, free paths for any-typed fields and list paths.
void walk(const TypeInfo* t, const std::string& prefix, std::vector<std::string>& leaves,
          std::vector<std::string>& arrays, int depth) {
  // Depth grows with each record field entered, so the limit ends the walk even if a record type
  // were to contain itself.
  if (t == nullptr || depth > 20) return;
  // Optional and list wrappers are peeled off without changing the path, so a field keeps one path
  // whatever wraps its value.
  while (t->kind == TypeKind::Optional || t->kind == TypeKind::List) {
    if (t->kind == TypeKind::List && !prefix.empty()) arrays.push_back(prefix);
    t = &t->elem();
  }
  if (t->kind == TypeKind::Map) {
    walk(&t->elem(), prefix + ".*", leaves, arrays, depth);
  } else if (t->kind == TypeKind::Record) {
    for (const auto& f : t->record().fields) {
      std::string path = prefix.empty() ? std::string(f.tomlKey()) : prefix + "." + std::string(f.tomlKey());
      // The path is added before its children are walked, so tables count as entries too and a
      // parent precedes its own keys.
      leaves.push_back(path);
      walk(&f.type(), path, leaves, arrays, depth + 1);
    }
  }
}

TEST(Schema, WalksEveryKey) {
  std::vector<std::string> leaves;
  std::vector<std::string> arrays;
  walk(&Codec<ImageConfig>::type(), "", leaves, arrays, 0);
  auto has = [&](const std::string& k) { return std::find(leaves.begin(), leaves.end(), k) != leaves.end(); };
  EXPECT_TRUE(has("FIPSModeOff"));
  EXPECT_TRUE(has("vpn.client_enabled"));
  EXPECT_TRUE(has("tunnel.cert.organization"));
  EXPECT_TRUE(has("tunnel.services"));
  EXPECT_TRUE(has("commands.userCommands.runOnlyOnceCommands"));
  EXPECT_TRUE(has("batch.slurmConf.maxNodeCount"));
  EXPECT_FALSE(has("tunnel.idleTimeout.Duration"));  // self-decoding values end the schema
  // The 17 top-level fields plus 48 nested ones make 65.
  EXPECT_EQ(leaves.size(), 65u);
  // The list tunnel.allowedPorts is missing here because PortSet decodes itself and is not
  // described as a list.
  EXPECT_EQ(arrays, (std::vector<std::string>{"tunnel.addGroups", "users.createDirs", "users.createHiddenDirs",
                                              "fileSystem.allowedTransferProtocols"}));
  EXPECT_EQ(leaves.front(), "debug");
  EXPECT_EQ(leaves.back(), "configPrefix");
}

TEST(Schema, NewerKeys) {
  EXPECT_TRUE(isNewerControllerKey("debug.debugMode"));
  EXPECT_TRUE(isNewerControllerKey("batch.nfs.server"));
  // A match below a newer key needs a dot boundary, so batch.nfsx does not count as part of
  // batch.nfs, and a parent such as batch is not newer merely because a child is.
  EXPECT_FALSE(isNewerControllerKey("batch.nfsx"));
  EXPECT_FALSE(isNewerControllerKey("batch"));
}

}  // namespace
}  // namespace kryvane::imageconfig
