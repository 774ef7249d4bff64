/*
 * Converts timestamps to and from RFC 3339, prints roles and permission sets, and derives numeric
 * IDs from names. Times are counted from 0001-01-01 UTC, so both directions shift by unixEpochDays
 * to use the chrono calendar, which counts from 1970. Permission printing builds up from ToSlice,
 * which splits a mask into single bits that String then names. UID and GID both go through
 * GetLinuxID, so equal strings give equal numbers.
 */
#include "imageconfig/users.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <bit>
#include <chrono>

#include "base/text.h"

namespace kryvane::imageconfig {

namespace {

// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t unixEpochDays = 719162;

// Day 0 is 0001-01-01, and 1970-01-01 gives 719162. The month must be 1 to 12; parseRFC3339 checks
// the date before it gets here.
int64_t daysFromCivil(int y, int m, int d) {
  using namespace std::chrono;
  auto days = sys_days(year(y) / month(static_cast<unsigned>(m)) / day(static_cast<unsigned>(d)));
  return days.time_since_epoch().count() + unixEpochDays;
}

}  // namespace

// Fields are wall-clock time at the given offset, so the offset is subtracted to reach UTC:
// 1970-01-01 02:00 with offset 120 gives 719162 * 86400 = 62135596800 seconds. Ranges are not
// checked here.
Time timeFromCivil(int year, int month, int day, int hour, int minute, int second, uint32_t nanos, int offsetMinutes) {
  int64_t secs = daysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second -
                 int64_t{offsetMinutes} * 60;
  return Time{secs, nanos};
}

std::string formatRFC3339(const Time& t) {
  using namespace std::chrono;
  // Rounds towards the earlier day, since plain division would round negatives towards zero. For
  // -1 second, days is -1 and rem is 86399, which prints as 23:59:59 of the day before.
  int64_t days = t.seconds >= 0 ? t.seconds / 86400 : -((-t.seconds + 86399) / 86400);
  int64_t rem = t.seconds - days * 86400;
  year_month_day ymd{sys_days(std::chrono::days(days - unixEpochDays))};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600,
                                rem / 60 % 60, rem % 60);
  // A nonzero value keeps at least one digit, so the trimming loop stops before the string is
  // empty. 500000000 becomes ".5".
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return errorf("parsing time {} as RFC 3339: invalid format", quote(s)); };
  // Reads exactly len ASCII digits at pos, and fails on a non-digit or when the field would run
  // past the end.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The length test must come before the direct indexing. Twenty is 19 characters of date and time
  // plus at least one for the zone. A lower-case t or a space may separate date and time.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() rejects dates such as 30 February. A leap second written as 60 is rejected too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  size_t i = 19;
  uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit weighs 100000000 ns, and each later one a tenth of the one before.
    // After nine digits scale is 0, so further digits are read but dropped.
    uint32_t scale = 100000000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += static_cast<uint32_t>(s[i] - '0') * scale;
      scale /= 10;
    }
    // A point needs at least one digit after it.
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return bad();
    // "-05:30" gives -(5 * 60 + 30) = -330 minutes.
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Catches text left over after a Z.
  if (i != s.size()) return bad();
  return timeFromCivil(y, mo, d, h, mi, se, nanos, offset);
}

std::string roleString(Role r) {
  switch (r) {
    case Role::RoleUser: return "RoleUser";
    case Role::RoleManager: return "RoleManager";
  }
  return fmt::format("Role({})", static_cast<unsigned>(r));
}

int Permission::NumSet() const { return std::popcount(v_); }

// Walks all 64 bits, so bits without a name are kept as well. 5 gives the permissions 1 and 4.
std::vector<Permission> Permission::ToSlice() const {
  std::vector<Permission> out;
  for (unsigned b = 0; b < 64; ++b) {
    // The 64-bit one matters: shifting a plain int would be undefined for the high bits.
    if ((v_ >> b & 1) != 0) out.emplace_back(uint64_t{1} << b);
  }
  return out;
}

// Matches the whole value, not its bits: 131071 gives "PermAll", but 3 gives "Permission(3)". A
// permission added to the header needs a row here, or it prints as a number.
std::string Permission::String() const {
  static constexpr std::pair<uint64_t, std::string_view> names[] = {
      {0, "PermNone"},
      {1, "PermUsers"},
      {2, "PermDrives"},
      {4, "PermFiles"},
      {8, "PermDownloadFiles"},
      {16, "PermUploadFiles"},
      {32, "PermDocker"},
      {64, "PermTerminal"},
      {128, "PermTunnel"},
      {256, "PermAccessDirectories"},
      {512, "PermKillController"},
      {1024, "PermGroups"},
      {2048, "PermStats"},
      {4096, "PermVPN"},
      {8192, "PermVMO"},
      {16384, "PermFilesAsOwner"},
      {32768, "PermSudo"},
      {65536, "PermSFTP"},
      {131071, "PermAll"},
      {131072, "permMax"},
  };
  for (const auto& [v, n] : names) {
    if (v == v_) return std::string(n);
  }
  return fmt::format("Permission({})", v_);
}

// 5 gives "{PermUsers,PermFiles}" and 0 gives "{}". The full mask is listed bit by bit, because
// String sees one bit at a time.
std::string Permission::StringSet() const {
  std::string out = "{";
  bool first = true;
  for (Permission p : ToSlice()) {
    if (!first) out += ',';
    first = false;
    out += p.String();
  }
  return out + "}";
}

std::string Permission::StringSingleOrSet() const {
  if (v_ == 0) return "<none>";
  if (NumSet() == 1) return String();
  return StringSet();
}

// The explicit ASCII ranges don't depend on the locale; spaces, slashes and non-ASCII bytes fail.
bool validGroupName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The result depends on the name's bytes alone, so changing any step here would change existing
// IDs.
uint32_t GetLinuxID(std::string_view name) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest.data());  // NOLINT
  for (;;) {
    // Assembling the bytes by shifts, lowest first, gives the same number on any byte order.
    // Clearing the top bit keeps it within a signed 32-bit integer.
    uint32_t v = static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
                 static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
    v &= 0x7fffffffu;
    // Values below 65536 are refused and the digest itself is hashed again. Bytes 34 12 00 80
    // (hex) give 0x80001234, masked to 4660, so another round follows.
    if (v >= 65536) return v;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> next{};
    SHA256(digest.data(), digest.size(), next.data());
    digest = next;
  }
}

uint32_t UserInfo::UID() const { return GetLinuxID(ID); }
// Derived from Name, not ID, so renaming a group changes its number.
uint32_t Group::GID() const { return GetLinuxID(Name); }

}  // namespace kryvane::imageconfig
