/*
 * Checks decodePEM against one table of texts and expected results. A helper flattens the first
 * block and the text after it into a single string, so that type, decoded bytes and remainder are
 * compared at once, and a text without a usable block compares as "none".
 */
#include "trust/pem.h"

#include <gtest/gtest.h>

namespace kryvane::trust::detail {
namespace {

// "TYPE:bytes|rest" of the first block, or "none".
std::string first(std::string_view text) {
  std::string_view rest;
  std::optional<PEMBlock> b = decodePEM(text, rest);
  if (!b) {
    return "none";
  }
  // rest is read only on this path, because decodePEM sets it only when it returns a block.
  return b->type + ":" + toString(b->bytes) + "|" + std::string(rest);
}

TEST(DecodePEMTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In "non-zero padding bits" the third digit l is 37 (100101) where k is 36 (100100). Two bytes
  // use just the upper four bits of that digit, so aGl= also gives "hi" and the odd low bit is
  // dropped.
  const Case cases[] = {
      {"plain", "-----BEGIN A-----\naGk=\n-----END A-----\n", "A:hi|"},
      {"no final newline", "-----BEGIN A-----\naGk=\n-----END A-----", "A:hi|"},
      {"text around", "x\n-----BEGIN A-----\naGk=\n-----END A-----\ny", "A:hi|y"},
      {"begin not at line start", "x -----BEGIN A-----\naGk=\n-----END A-----\n", "none"},
      {"empty body", "-----BEGIN A-----\n-----END A-----\nz", "A:|z"},
      {"headers skipped", "-----BEGIN A-----\nK: v\nL: w\n\naGk=\n-----END A-----\n", "A:hi|"},
      {"CRLF and blanks", "-----BEGIN A-----\r\naG k=\r\n-----END A-----  \r\nn", "A:hi|n"},
      {"split lines", "-----BEGIN A-----\naGVs\nbG8=\n-----END A-----\n", "A:hello|"},
      {"END of another type, next block found",
       "-----BEGIN A-----\naGk=\n-----END B-----\n-----BEGIN C-----\naGk=\n-----END C-----\n", "C:hi|"},
      {"junk after END on its line", "-----BEGIN A-----\naGk=\n-----END A----- x\n", "none"},
      {"bad base64 skipped", "-----BEGIN A-----\na*k=\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n",
       "B:hi|"},
      {"missing padding", "-----BEGIN A-----\naGk\n-----END A-----\n", "none"},
      {"data after padding", "-----BEGIN A-----\naGk=aGk=\n-----END A-----\n", "none"},
      {"non-zero padding bits", "-----BEGIN A-----\naGl=\n-----END A-----\n", "A:hi|"},
      {"type line without dashes", "-----BEGIN A\naGk=\n-----END A-----\n", "none"},
      {"no END", "-----BEGIN A-----\naGk=\n", "none"},
      {"empty", "", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kryvane::trust::detail
