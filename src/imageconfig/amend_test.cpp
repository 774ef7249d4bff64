/*
 * Checks amendments mostly from text to text: a TOML document and a JSON amendment go in, and the
 * encoded document or the error text is compared. The helpers `applied` and `failure` do this for
 * one amendment through amendOne, and `failure` also proves that the document did not change.
 * Further tests call the conversion, schema and merge functions directly, or go through amendDoc
 * and the local configuration to see that a bad amendment does not stop the others. The last group
 * tries the limits on size and depth, and merges large lists and tables.
 */
#include "imageconfig/amend.h"

#include <gtest/gtest.h>

#include "imageconfig/local.h"
#include "support/capture.h"
#include "support/stack.h"

namespace kryvane::imageconfig {
namespace {

// A decoding error is reported but does not stop the test, which goes on with whatever was filled
// in. JSON without "priority" gives an ordinary amendment.
ConfigAmendment am(const std::string& json) {
  ConfigAmendment a;
  Error e = decodeJSON(json, a);
  EXPECT_FALSE(e) << e;
  return a;
}

// Text that does not parse fails the test and yields an empty table, so the caller can still run.
toml::Table doc(const std::string& text) {
  auto d = toml::parse(text);
  EXPECT_TRUE(d.ok()) << d.error();
  return d.ok() ? d->root : toml::Table{};
}

// The document after one amendment, written in the writer's layout.
std::string applied(const std::string& text, const std::string& amendment) {
  toml::Table d = doc(text);
  Error e = amendOne(d, am(amendment));
  EXPECT_FALSE(e) << amendment << ": " << e;
  // The text is written anew, so expected strings have the writer's indentation even where the
  // input has none.
  return *toml::encodeTOML(d);
}

// Returns an empty string when the amendment succeeds, which then differs from the error the
// caller expects.
std::string failure(const std::string& text, const std::string& amendment) {
  toml::Table d = doc(text);
  // A full copy taken before the edit, since amendOne works on the table in place.
  toml::Table before = d;
  Error e = amendOne(d, am(amendment));
  EXPECT_TRUE(toml::equalTables(d, before)) << "changed on failure: " << amendment;
  return e ? e.text() : "";
}

// The ordinary amendment turns 0 into 30 but leaves 10 alone, and only priority turns 10 into 30.
// A false setting counts as a gap as well, so an ordinary true replaces it.
TEST(Amend, OrdinaryFillsGapsPriorityReplaces) {
  const std::string zero = "[registrationConfig]\ndelaySeconds = 0\n";
  const std::string ten = "[registrationConfig]\ndelaySeconds = 10\n";
  const std::string ord = R"({"field":"registrationConfig.delaySeconds","value":30,"priority":false})";
  const std::string pri = R"({"field":"registrationConfig.delaySeconds","value":30,"priority":true})";
  EXPECT_EQ(applied(zero, ord), "[registrationConfig]\n  delaySeconds = 30\n");
  EXPECT_EQ(applied(ten, ord), "[registrationConfig]\n  delaySeconds = 10\n");
  EXPECT_EQ(applied(ten, pri), "[registrationConfig]\n  delaySeconds = 30\n");
  EXPECT_EQ(applied("FIPSModeOff = false\n", R"({"field":"FIPSModeOff","value":true})"), "FIPSModeOff = true\n");
}

TEST(Amend, CreatesTablesAndAcceptsAnyValueForSelfDecodingFields) {
  // The same field takes a string here and a table further down, because fits accepts any value
  // for a type that decodes itself.
  EXPECT_EQ(applied("a = 1\n", R"({"field":"tunnel.idleTimeout","value":"5m","priority":true})"),
            "a = 1\n\n[tunnel]\n  idleTimeout = \"5m\"\n");
  EXPECT_EQ(applied("", R"({"field":"tunnel.allowedPorts","value":[22,"80-81"],"priority":true})"),
            "[tunnel]\n  allowedPorts = [22, \"80-81\"]\n");
  EXPECT_EQ(applied("", R"({"field":"tunnel.idleTimeout","value":{"x":1},"priority":true})"),
            "[tunnel]\n  [tunnel.idleTimeout]\n    x = 1\n");
  // The capitals of the path do not reach the file: both segments are found in the schema and
  // written under its TOML keys.
  EXPECT_EQ(applied("", R"({"field":"Debug.LogLevel","value":2})"), "[debug]\n  logLevel = 2\n");
  // Neither segment is checked against a type here, and the missing table is created from the
  // path.
  EXPECT_EQ(applied("", R"({"field":"newSection.someKey","value":"x"})"), "[newSection]\n  someKey = \"x\"\n");
  // A table spelled differently in the file is reused.
  EXPECT_EQ(applied("[Tunnel]\nenabled = true\n", R"({"field":"tunnel.sftpPort","value":22})"),
            "[Tunnel]\n  enabled = true\n  sftpPort = 22\n");
}

TEST(Amend, Lists) {
  const std::string text = "[users]\ncreateDirs = [\"b\", \"c\"]\n";
  // The file's elements keep their order and come first. "b" is already there, so only "a" is
  // appended.
  EXPECT_EQ(applied(text, R"({"field":"users.createDirs","value":["a","b"]})"),
            "[users]\n  createDirs = [\"b\", \"c\", \"a\"]\n");
  // Priority takes the amendment's list whole, so "c" is lost and the order is the amendment's.
  EXPECT_EQ(applied(text, R"({"field":"users.createDirs","value":["a","b"],"priority":true})"),
            "[users]\n  createDirs = [\"a\", \"b\"]\n");
  // Nothing new: a list of tables stays a list of tables.
  const std::string aot = "[[x]]\na = 1\n";
  EXPECT_EQ(applied(aot, R"({"field":"x","value":[{"a":1}]})"), "[[x]]\n  a = 1\n");
  // Something new: a list of values holding tables.
  EXPECT_EQ(applied(aot, R"({"field":"x","value":[{"a":2}]})"), "x = [{a = 1}, {a = 2}]\n");
}

TEST(Amend, TablesMergeKeyByKey) {
  const std::string with = "[tunnel.services]\nssh = 2222\nweb = 0\n";
  // ssh is set and stays 2222, web is 0 and becomes 80, and rdp is missing and is added.
  EXPECT_EQ(applied(with, R"({"field":"tunnel.services","value":{"ssh":22,"web":80,"rdp":3389}})"),
            "[tunnel]\n  [tunnel.services]\n    rdp = 3389\n    ssh = 2222\n    web = 80\n");
  EXPECT_EQ(applied("[tunnel]\nenabled = true\n", R"({"field":"tunnel.services","value":{"ssh":22}})"),
            "[tunnel]\n  enabled = true\n  [tunnel.services]\n    ssh = 22\n");
}

TEST(Amend, NullValues) {
  const std::string text = "[debug]\nlogLevel = 3\n";
  // Removing the last key leaves its table behind, empty.
  EXPECT_EQ(applied(text, R"({"field":"debug.logLevel","value":null,"priority":true})"), "[debug]\n");
  // Without priority a null does nothing.
  EXPECT_EQ(applied(text, R"({"field":"debug.logLevel","value":null})"), "[debug]\n  logLevel = 3\n");
  // The path has no table to remove from, and none is created on the way.
  EXPECT_EQ(applied(text, R"({"field":"tunnel.enabled","value":null,"priority":true})"), "[debug]\n  logLevel = 3\n");
  // A null inside an object drops that member only; the rest is applied.
  EXPECT_EQ(applied("", R"({"field":"a","value":{"x":null,"y":1}})"), "[a]\n  y = 1\n");
}

TEST(Amend, Failures) {
  struct Case {
    std::string text, amendment, err;
  };
  // The type names in the messages come from the schema and the value names from the JSON type. A
  // path error names the path only as far as the part that is no table, and a table array such as
  // [[x]] cannot be walked through either.
  const Case cases[] = {
      {"", R"({"field":"FIPSModeOff","value":"true"})", "a string value does not fit its type bool"},
      {"[debug]\nlogLevel = 1\n", R"({"field":"debug.logLevel.x","value":1})", "debug.logLevel is not a table"},
      {"", R"({"field":"a..b","value":1})", "the field has an empty part"},
      {"", R"({"field":"","value":1})", "no field"},
      {"", R"({"field":"users.createDirs","value":["a",null]})", "a list holds a null"},
      {"", R"({"field":"users.passwordLength","value":1.5})", "a float64 value does not fit its type int"},
      {"", R"({"field":"tunnel.services","value":[1]})",
       "a []interface {} value does not fit its type map[string]uint16"},
      {"", R"({"field":"users.createDirs","value":"a"})", "a string value does not fit its type *[]string"},
      {"[[x]]\na = 1\n", R"({"field":"x.a","value":2})", "x is not a table"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text, c.amendment), c.err) << c.amendment;
}

TEST(Amend, NumbersFromJSON) {
  // The number evidently reaches the conversion as a double, since an integer would be written in
  // full. It is exactly 2^62, which is not below the limit, so it stays a float.
  EXPECT_EQ(applied("", R"({"field":"n","value":4611686018427387904})"), "n = 4.611686018427388e+18\n");
  // One less than 2^62 has no exact double and rounds up to 2^62, so the result is the same as
  // above.
  EXPECT_EQ(applied("", R"({"field":"n","value":4611686018427387903})"), "n = 4.611686018427388e+18\n");
  EXPECT_EQ(applied("", R"({"field":"n","value":1000000})"), "n = 1000000\n");
  EXPECT_EQ(applied("", R"({"field":"n","value":-7})"), "n = -7\n");
  EXPECT_EQ(applied("", R"({"field":"n","value":2.5})"), "n = 2.5\n");
  EXPECT_EQ(applied("", R"({"field":"n","value":1e19})"), "n = 1e+19\n");
  // Negative zero is integral and small, so it becomes the integer 0 and loses its sign.
  EXPECT_EQ(applied("", R"({"field":"n","value":-0.0})"), "n = 0\n");
}

TEST(Amend, TomlValueTable) {
  // Built as Json directly and not from text, to reach the branches for signed and unsigned
  // integers. The first value is 2^63, one more than an int64 can hold.
  EXPECT_EQ(tomlValue(Json(uint64_t{9223372036854775808ULL})).error().text(),
            "9223372036854775808 does not fit a TOML integer");
  EXPECT_EQ(*tomlValue(Json(uint64_t{5})), toml::Value(int64_t{5}));
  EXPECT_EQ(*tomlValue(Json(int64_t{-5})), toml::Value(int64_t{-5}));
  // Binary data has no TOML form and ends in the default branch.
  EXPECT_TRUE(tomlValue(Json::binary({1, 2})).error().text().rfind("unsupported value", 0) == 0);
  // A thousand nested lists go past the depth limit of 256, so the conversion must fail instead of
  // recursing to the end.
  Json deep = Json::array();
  for (int i = 0; i < 1000; ++i) deep = Json::array({deep});
  EXPECT_FALSE(tomlValue(deep).ok());
}

TEST(Amend, SchemaHelpers) {
  EXPECT_EQ(lowerCamel("URLPath"), "urlPath");
  EXPECT_EQ(lowerCamel("FIPSModeOff"), "fipsModeOff");
  EXPECT_EQ(lowerCamel("Debug"), "debug");
  // The run of capitals is the whole text, so none is kept as the start of a next word.
  EXPECT_EQ(lowerCamel("ABC"), "abc");
  EXPECT_EQ(lowerCamel("abc"), "abc");
  EXPECT_EQ(lowerCamel(""), "");
  EXPECT_EQ(upperFirst("debug"), "Debug");
  // The first character takes two bytes, so this fails if only the first byte is changed.
  EXPECT_EQ(upperFirst("élan"), "Élan");

  const TypeInfo* top = &Codec<ImageConfig>::type();
  auto k = fieldKey(top, "debug");
  EXPECT_EQ(k.key, "debug");
  ASSERT_NE(k.type, nullptr);
  EXPECT_EQ(k.type->name, "DebugConfig");
  EXPECT_EQ(fieldKey(top, "Debug").key, "debug");
  auto fips = fieldKey(top, "fipsModeOff");  // FipsModeOff is no field
  EXPECT_EQ(fips.key, "fipsModeOff");
  EXPECT_EQ(fips.type, nullptr);
  auto cmd = fieldKey(top, "cmd");  // field CMD is not found by "Cmd"
  EXPECT_EQ(cmd.key, "cmd");
  EXPECT_EQ(cmd.type, nullptr);
  EXPECT_EQ(fieldKey(top, "FIPSModeOff").type->name, "bool");
  auto tunnel = structType(fieldKey(top, "tunnel").type);
  ASSERT_NE(tunnel, nullptr);
  auto idle = fieldKey(tunnel, "idleTimeout");
  EXPECT_EQ(idle.type->name, "*Duration");
  // An optional that wraps something other than a record gives no record to descend into.
  EXPECT_EQ(structType(idle.type), nullptr);
  // Without a record the key still gets its lower-case start.
  EXPECT_EQ(fieldKey(nullptr, "X").key, "x");

  EXPECT_TRUE(fits(Codec<double>::type(), toml::Value(int64_t{1})));
  EXPECT_TRUE(fits(Codec<Json>::type(), toml::Value(true)));
  EXPECT_FALSE(fits(Codec<std::string>::type(), toml::Value(int64_t{1})));
  EXPECT_TRUE(fits(*idle.type, toml::Value(true)));
}

TEST(Amend, MergeAndSameValue) {
  toml::Table t;
  t["a"] = 1;
  // Kinds are compared too, so an integer and a float of the same amount differ.
  EXPECT_FALSE(sameValue(toml::Value(int64_t{1}), toml::Value(1.0)));
  // A table array equals a list of values that holds the same tables.
  EXPECT_TRUE(sameValue(toml::Value(toml::TableArray{{t}}), toml::Value(toml::Array{toml::Value(t)})));
  toml::Table u;
  u["A"] = 1;
  EXPECT_FALSE(sameValue(toml::Value(t), toml::Value(u)));  // keys must match exactly
  // Even a default date-time counts as set, so the ordinary merge keeps it.
  EXPECT_EQ(mergeTOML(toml::Value(toml::DateTime{}), toml::Value(int64_t{5})), toml::Value(toml::DateTime{}));
  double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is not equal to zero, so it is kept and the 5 is not taken.
  EXPECT_TRUE(mergeTOML(toml::Value(nan), toml::Value(int64_t{5})).isFloat());
  EXPECT_EQ(mergeTOML(toml::Value(""), toml::Value("x")), toml::Value("x"));
  // An empty list is a zero value, so a value of another kind may replace it.
  EXPECT_EQ(mergeTOML(toml::Value(toml::Array{}), toml::Value("x")), toml::Value("x"));
  EXPECT_TRUE(isZeroValue(toml::Value(-0.0)));
  EXPECT_FALSE(isZeroValue(toml::Value("0")));
}

TEST(Amend, AmendDocSkipsAndLogs) {
  // Set up before amendDoc runs, as the messages are logged during that call.
  testsupport::LogCapture capture;
  toml::Table d = doc("FIPSModeOff = false\n");
  int n = amendDoc(
      d, {am(R"({"field":"FIPSModeOff","value":"true"})"), am(R"({"field":"a","value":1})"), am(R"({"field":""})")});
  const std::string log = capture.text();
  // The first fails on its type and the third on its empty field; the one between them still
  // applies.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(d.at("a"), toml::Value(int64_t{1}));
  EXPECT_NE(log.find("skipping the config amendment of fipsmodeoff: a string value does not fit its type bool"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("skipping the config amendment of : no field"), std::string::npos) << log;
  EXPECT_NE(log.find("\"log_level\":\"Error\""), std::string::npos) << log;
}

TEST(Amend, LocalConfigRewritesOnlyOnChange) {
  const std::string text = "# keep me\nFIPSModeOff = false\n";
  auto c = imageConfigFromRaw(RawConfig{"toml", text});
  ASSERT_TRUE(c.ok());
  // amend reports no error although its only amendment is skipped, and the text stays as it was.
  ASSERT_FALSE(c->amend({am(R"({"field":"FIPSModeOff","value":"x"})")}));
  EXPECT_EQ(c->text(), text);
  // This one applies but leaves the value as it is, so the comment in the file survives.
  ASSERT_FALSE(c->amend({am(R"({"field":"FIPSModeOff","value":false,"priority":true})")}));
  EXPECT_EQ(c->text(), text);
  ASSERT_FALSE(c->amend({am(R"({"field":"FIPSModeOff","value":true})")}));
  // A real change writes the text anew, and the comment is gone.
  EXPECT_EQ(c->text(), "FIPSModeOff = true\n");
  EXPECT_TRUE(c->Config.FIPSModeOff);
}

// Nests `depth` objects under the key "t" around the number 1: a depth of 2 gives {"t":{"t":1}}.
std::string nestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"t":)";
  return s + "1" + std::string(depth, '}');
}

TEST(HostileAmendments, LimitsOfOneAmendment) {
  std::string manyParts = "a";
  // 200,000 dots make 200,001 parts, far over the limit of 128.
  for (int i = 0; i < 200000; ++i) manyParts += ".a";
  std::string manyValues = "[";
  // The loop runs to maxAmendmentValues inclusive, giving 100,001 elements; the list itself spends
  // one more.
  for (size_t i = 0; i <= maxAmendmentValues; ++i) manyValues += i == 0 ? "1" : ",1";
  manyValues += "]";
  struct Case {
    std::string amendment, error;
  } cases[] = {
      {R"({"field":")" + manyParts + R"(","value":1})", "the field has more than 128 parts"},
      // Tables deeper than a header may name: the file would not read back.
      {R"({"field":"deep","value":)" + nestedObjects(130) + "}", "tables nest deeper than 128 levels"},
      {R"({"field":"a.b","value":)" + nestedObjects(128) + "}", "tables nest deeper than 128 levels"},
      {R"({"field":"big","value":)" + manyValues + "}", "the value holds more than 100000 values"},
  };
  for (const auto& tc : cases) {
    // Runs each case on a stack of a chosen size, so that recursion which needs too much of it
    // shows up here.
    testsupport::runWithStack(testsupport::windowsThreadStack, [&] {
      EXPECT_EQ(failure("x = 1\n", tc.amendment), tc.error) << tc.amendment.substr(0, 80);
    });
  }
  // Just inside the limits the amended document reads back.
  toml::Table d = doc("x = 1\n");
  // 127 nested tables under a single key stay within the 128 levels.
  ASSERT_FALSE(amendOne(d, am(R"({"field":"a","value":)" + nestedObjects(127) + "}")));
  EXPECT_TRUE(toml::sameDoc(*toml::encodeTOML(d), d));
}

// 200 levels are under the conversion's limit of 256, so this amendment is refused by the nesting
// check on the amended file. The amendments before and after it must both take effect.
TEST(HostileAmendments, ATooDeepAmendmentIsSkippedAndTheOthersApply) {
  auto c = imageConfigFromRaw(RawConfig{"toml", "FIPSModeOff = false\n"});
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->amend({am(R"({"field":"controllerRelease","value":"3.13"})"),
                         am(R"({"field":"deep","value":)" + nestedObjects(200) + "}"),
                         am(R"({"field":"FIPSModeOff","value":true})")}));
  EXPECT_EQ(c->Config.ControllerRelease, "3.13");
  EXPECT_TRUE(c->Config.FIPSModeOff);
  EXPECT_EQ(c->doc().count("deep"), 0u);
}

TEST(HostileAmendments, MergesKeepTheirMeaningAtScale) {
  // Lists: an element is added unless an equal one is there (1 and 1.0
  // differ; NaN equals NaN; 0.0 equals -0.0; tables by content).
  toml::Table d = doc("l = [1, nan, -0.0, \"a\", {x = 1}]\n");
  // Only 1.5 and a single 2 are new. The JSON 1 has become an integer and so matches the 1 in the
  // file.
  ASSERT_FALSE(amendOne(d, am(R"({"field":"l","value":[1.5, 1, {"x":1}, 2, 2, "a"]})")));
  EXPECT_EQ(*toml::encodeTOML(d), "l = [1, nan, -0.0, \"a\", {x = 1}, 1.5, 2]\n");
  toml::Value floats = mergeTOML(toml::Array{std::nan(""), -0.0}, toml::Array{std::nan(""), 0.0, 1.0});
  // NaN and 0.0 find their equals in the first list, so only 1.0 is added to the two elements.
  EXPECT_EQ(floats.asArray().size(), 3u);

  // A 32,000-entry object merged into a table holding half of its keys,
  // one of them in another spelling.
  std::string existing = "[t]\nK00007 = 5\n";
  ConfigAmendment big;
  big.Field = "t";
  big.Value = Json::object();
  // Filled member by member: the reader of replies builds objects this way
  // too (an ordered object's own insert searches its keys).
  auto& members = static_cast<Json::object_t::Container&>(big.Value.get_ref<Json::object_t&>());
  for (int i = 0; i < 32000; ++i) {
    if (i % 2 == 0 && i != 7) existing += fmt::format("k{:05} = 0\n", i);
    members.emplace_back(fmt::format("k{:05}", i), static_cast<double>(i + 1));
  }
  d = doc(existing);
  ASSERT_FALSE(amendOne(d, big));
  const auto& t = d.at("t").asTable();
  // The file starts with 16,000 even keys and K00007. Of the 16,000 odd keys in the amendment,
  // k00007 matches K00007, so 15,999 are added.
  EXPECT_EQ(t.size(), 32000u);
  EXPECT_EQ(t.at("K00007"), toml::Value(int64_t{5}));  // non-zero: kept, under the file's spelling
  EXPECT_EQ(t.count("k00007"), 0u);
  EXPECT_EQ(t.at("k00000"), toml::Value(int64_t{1}));  // zero: filled
  EXPECT_EQ(t.at("k31999"), toml::Value(int64_t{32000}));

  std::string list = "[";
  // The last 10,000 elements repeat the first ones, and 0 is already in the file, so 39,999 are
  // added to it.
  for (int i = 0; i < 50000; ++i) list += fmt::format("{}{}", i == 0 ? "" : ",", i % 40000);
  list += "]";
  d = doc("l = [0]\n");
  ASSERT_FALSE(amendOne(d, am(R"({"field":"l","value":)" + list + "}")));
  EXPECT_EQ(d.at("l").asArray().size(), 40000u);
}

}  // namespace
}  // namespace kryvane::imageconfig
