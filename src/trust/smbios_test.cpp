/*
 * Tests the system UUID reading at three depths: whole fixture directories through GetSystemUUID,
 * hand-built raw blocks through systemUUIDFromRaw, and direct calls of the table walk and the UUID
 * split. A result and an error are both flattened to one string by text(), so a case table can
 * hold either outcome in the same column. The raw blocks are joined from kSystem and kEnd, whole
 * or with one part damaged. The fixture tests pass the directory in an environment variable and
 * skip themselves on Windows.
 */
#include "trust/smbios.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <regex>
#include <string>

#include "base/bytes.h"
#include "platform/buildtarget.h"
#include "platform/files.h"
#include "support/scopedenv.h"

namespace kryvane::trust {
namespace {

const std::string kFixtures = std::string(KRYVANE_TRUST_TESTDATA) + "/smbios/";

// Points the platform layer at a fixture directory for one call.
Result<std::string> uuidOfFixture(const std::string& name) {
  // The guard must be a named local: it lives until the return value is built, while an unnamed
  // temporary would end before GetSystemUUID runs.
  testsupport::ScopedEnv env("KRYVANE_DMI_DIR", kFixtures + name);
  return GetSystemUUID();
}

// No UUID text can begin with "error: ", so a failure never passes for an expected UUID.
std::string text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); }

// GTEST_SKIP returns from the function it stands in, so this must be a macro used in the test
// body; inside a helper function, the test itself would carry on.
#define SKIP_WITHOUT_DMI_FOLDER()                                                                \
  if (kryvane::platform::builtForWindows)                                                        \
  GTEST_SKIP() << "the fixtures are read through KRYVANE_DMI_DIR, which only the Linux backend " \
                  "honours; Windows asks GetSystemFirmwareTable"

TEST(GetSystemUUIDTest, Fixtures) {
  SKIP_WITHOUT_DMI_FOLDER();
  // The two texts differ only in the first three groups, whose bytes are reversed: 00112233
  // against 33221100. The last two groups are read byte by byte and agree.
  const std::string le = "00112233-4455-6677-8899-AABBCCDDEEFF";
  const std::string be = "33221100-5544-7766-8899-AABBCCDDEEFF";
  struct Case {
    const char* fixture;
    std::string want;
  };
  // The expected byte order changes between v2_5 and v2_6. The short structure misses by one byte:
  // the header takes 4, the four fields before the UUID 4 and the UUID 16, which makes 24.
  const Case cases[] = {
      {"v2_0", "error: SMBIOS version (2.0.0) too old, UUID added in v2.1"},
      {"v2_4", be},
      {"v2_5", be},
      {"v2_6", le},
      {"v2_8", le},
      {"v3_0", le},
      {"v3_2", le},
      {"legacy_dmi_2_3", be},
      {"two_system_structures", le},
      {"no_end_of_table", "error: failed to decode SMBIOS table: unexpected end of data"},
      {"no_system_structure", "error: No system information structure found in SMBIOS table"},
      {"data_after_end", "error: No system information structure found in SMBIOS table"},
      {"system_before_end", le},
      {"short_system_structure", "error: system information structure too short for the UUID: 23 bytes, need 24"},
      {"bad_anchor", "error: failed to read SMBIOS table: unrecognised SMBIOS entry point anchor"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(uuidOfFixture(c.fixture)), c.want) << c.fixture;
  }
}

TEST(GetSystemUUIDTest, MissingDirectory) {
  SKIP_WITHOUT_DMI_FOLDER();
  Result<std::string> r = uuidOfFixture("does-not-exist");
  ASSERT_FALSE(r);
  // Only the start is compared, so what follows "open " may differ from machine to machine.
  EXPECT_TRUE(r.error().text().starts_with("failed to read SMBIOS table: failed to read SMBIOS entry point: open "))
      << r.error();
}

TEST(GetSystemUUIDTest, TextShape) {
  SKIP_WITHOUT_DMI_FOLDER();
  const std::regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
  // One fixture from each side of the byte order change.
  for (const char* f : {"v2_4", "v3_0"}) {
    Result<std::string> r = uuidOfFixture(f);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::regex_match(*r, shape)) << *r;
  }
}

// The firmware table as the system gives it, through the same parser. Wine
// makes one up whose UUID is the Linux machine id (version 2.4, so the bytes
// stand in their stored order).
TEST(GetSystemUUIDTest, SystemTable) {
  if (!kryvane::platform::builtForWindows) {
    GTEST_SKIP() << "Linux test machines have no readable DMI tables; the fixtures cover the Linux path";
  }
  Result<std::string> r = GetSystemUUID();
  ASSERT_TRUE(r) << r.error();
  const std::regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
  EXPECT_TRUE(std::regex_match(*r, shape)) << *r;
  Result<std::string> machineId = kryvane::platform::readFile("Z:/etc/machine-id");
  // Without a readable file of at least 32 characters, the shape check above is the whole test.
  // The cut to 32 drops the newline after the id.
  if (machineId && machineId->size() >= 32) {
    std::string id = machineId->substr(0, 32);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string want =
        id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20);
    EXPECT_EQ(*r, want) << "under Wine the table carries /etc/machine-id";
  }
}

// A raw block: version, table length field and table.
Bytes rawBlock(uint8_t major, uint8_t minor, const Bytes& table, int64_t lengthField = -1) {
  // A negative lengthField stands for the real table size; other values are written as given, so a
  // case can claim more or fewer bytes than follow. The parameter is 64 bits wide so that
  // 0xFFFFFFFF stays positive and isn't taken for the default.
  auto len = static_cast<uint32_t>(lengthField < 0 ? static_cast<int64_t>(table.size()) : lengthField);
  // The length is stored low byte first: 1000 (0x3E8) becomes E8 03 00 00. The fixed 7 shows up as
  // the last part of the version in error texts, as in 1.9.7.
  Bytes b = {0,
             major,
             minor,
             7,
             static_cast<uint8_t>(len),
             static_cast<uint8_t>(len >> 8),
             static_cast<uint8_t>(len >> 16),
             static_cast<uint8_t>(len >> 24)};
  b.insert(b.end(), table.begin(), table.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The first three fields give different numbers in each order: 33 22 11 00 is 0x00112233 read
// little-endian and 0x33221100 read big-endian.
const Bytes kUUID = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// Length 0x19 is 25: 4 header bytes, 4 single-byte fields, the 16 UUID bytes and one more. The
// string "a" with its zero follows, then the zero that closes the string set. It must stay below
// kUUID, as globals in one file are initialised in order.
const Bytes kSystem = cat({{1, 0x19, 1, 0, 1, 2, 3, 4}, kUUID, {6}, {'a', 0, 0}});
// The length of 4 means a bare header; the two zeros after it are an empty string set, which must
// be present too.
const Bytes kEnd = {127, 4, 0xFF, 0xFE, 0, 0};

TEST(SystemUUIDFromRawTest, BlockAndWalkErrors) {
  struct Case {
    const char* name;
    Bytes raw;
    std::string want;
  };
  const std::string eof = "error: failed to decode SMBIOS table: unexpected end of data";
  // The walk needs a complete end structure, so every cut gives this same text, even when kSystem
  // before it is whole. In the case where the walk stops at the length, the field says 28, the
  // size of kSystem, so kEnd lies in the buffer but outside the table and must not be found. In
  // the case with the empty first string, a single zero right after the formatted area doesn't
  // close the set, because 'b' follows it.
  const Case cases[] = {
      {"empty block",
       {},
       "error: failed to read SMBIOS table: GetSystemFirmwareTable wrote less data than expected: wrote 0 bytes, "
       "expected at least 8 bytes"},
      {"7 bytes",
       {0, 3, 0, 0, 0, 0, 0},
       "error: failed to read SMBIOS table: GetSystemFirmwareTable wrote less data than expected: wrote 7 bytes, "
       "expected at least 8 bytes"},
      {"length beyond buffer", rawBlock(3, 0, cat({kSystem, kEnd}), 1000),
       "error: failed to read SMBIOS table: reported SMBIOS table size exceeds buffer"},
      {"length 0xFFFFFFFF", rawBlock(3, 0, cat({kSystem, kEnd}), 0xFFFFFFFF),
       "error: failed to read SMBIOS table: reported SMBIOS table size exceeds buffer"},
      {"empty table", rawBlock(3, 0, {}), eof},
      {"header cut", rawBlock(3, 0, {1, 0x19, 0}), eof},
      {"length field below 4", rawBlock(3, 0, cat({{1, 3, 0, 0, 0, 0}, kEnd})), eof},
      {"formatted area cut", rawBlock(3, 0, {1, 0x19, 0, 0, 1, 2}), eof},
      {"string without terminator", rawBlock(3, 0, cat({{1, 0x19, 1, 0, 1, 2, 3, 4}, kUUID, {6}, {'a', 'b'}})), eof},
      {"string set without final zero", rawBlock(3, 0, cat({{1, 0x19, 1, 0, 1, 2, 3, 4}, kUUID, {6}, {'a', 0}})), eof},
      {"end structure cut", rawBlock(3, 0, cat({kSystem, {127, 4, 0xFF, 0xFE, 0}})), eof},
      {"table shorter than buffer: walk stops at the length",
       rawBlock(3, 0, cat({kSystem, kEnd}), static_cast<int64_t>(kSystem.size())), eof},
      {"version 1.9", rawBlock(1, 9, cat({kSystem, kEnd})),
       "error: SMBIOS version (1.9.7) too old, UUID added in v2.1"},
      {"version 2.1 big-endian", rawBlock(2, 1, cat({kSystem, kEnd})), "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"version 4.0 little-endian", rawBlock(4, 0, cat({kSystem, kEnd})), "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {"empty first string then one more",
       rawBlock(3, 0, cat({{1, 0x19, 1, 0, 1, 2, 3, 4}, kUUID, {6}, {0, 'b', 0, 0}, kEnd})),
       "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {"bytes after the end structure", rawBlock(3, 0, cat({kSystem, kEnd, {1, 2}})),
       "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {"all zero UUID", rawBlock(3, 0, cat({{1, 0x19, 1, 0, 1, 2, 3, 4}, Bytes(16, 0), {6, 0, 0}, kEnd})),
       "00000000-0000-0000-0000-000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(systemUUIDFromRaw(c.raw)), c.want) << c.name;
  }
}

TEST(WalkSMBIOSTableTest, KeepsStructuresAndStrings) {
  // The table needs a name because the views in the result point into it. Its first structure has
  // length 5, so just 0xAB is left after the header, followed by the strings "x" and "yz".
  Bytes table = cat({{0, 5, 0, 0, 0xAB, 'x', 0, 'y', 'z', 0, 0}, kSystem, kEnd});
  Result<std::vector<SMBIOSStructure>> r = walkSMBIOSTable(table);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].formatted.size(), 1u);
  ASSERT_EQ((*r)[0].strings.size(), 2u);
  EXPECT_EQ((*r)[0].strings[0], "x");
  EXPECT_EQ((*r)[0].strings[1], "yz");
  EXPECT_EQ((*r)[1].type, 1);
  EXPECT_EQ((*r)[1].handle, 1);
  EXPECT_EQ((*r)[2].type, 127);
  EXPECT_EQ((*r)[2].handle, 0xFEFF);
  // Two zeros straight after the header mean no strings, not one empty string.
  EXPECT_TRUE((*r)[2].strings.empty());
}

TEST(ParseUUIDTest, LengthAndOrder) {
  EXPECT_EQ(parseUUID(Bytes(15, 0), ByteOrder::LittleEndian).error().text(), "expected 16 bytes for UUID, got 15");
  EXPECT_EQ(parseUUID(Bytes(17, 0), ByteOrder::BigEndian).error().text(), "expected 16 bytes for UUID, got 17");
  Result<parsedUUID> le = parseUUID(kUUID, ByteOrder::LittleEndian);
  Result<parsedUUID> be = parseUUID(kUUID, ByteOrder::BigEndian);
  // Both results must hold a value before they are dereferenced below.
  ASSERT_TRUE(le && be);
  EXPECT_EQ(le->TimeLow, 0x00112233u);
  EXPECT_EQ(be->TimeLow, 0x33221100u);
  EXPECT_EQ(le->TimeHiAndVersion, 0x6677);
  // Offset 19 is the start of the fourth group (8+1+4+1+4+1), from where the byte order no longer
  // matters; the 18 characters before it are the three groups that depend on it.
  EXPECT_EQ(le->String().substr(19), be->String().substr(19));
  EXPECT_NE(le->String().substr(0, 18), be->String().substr(0, 18));
}

}  // namespace
}  // namespace kryvane::trust
