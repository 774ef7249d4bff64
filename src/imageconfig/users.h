// The user model: UserInfo, Group, Role, Permission, timestamps, and the
// numeric identifiers derived from names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace kryvane::imageconfig {

// A point in time in UTC with nanoseconds. The zero value is
// 0001-01-01T00:00:00Z.
struct Time {
  int64_t seconds = 0;  // since 0001-01-01T00:00:00Z
  uint32_t nanos = 0;
  [[nodiscard]] bool isZero() const { return seconds == 0 && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};
// RFC 3339 with as many fractional digits as needed, in UTC ("Z").
std::string formatRFC3339(const Time& t);
// Accepts RFC 3339 with any offset and fraction.
Result<Time> parseRFC3339(std::string_view text);
Time timeFromCivil(int year, int month, int day, int hour, int minute, int second, uint32_t nanos, int offsetMinutes);

enum class Role : uint8_t { RoleUser = 0, RoleManager = 1 };
// "RoleUser", "RoleManager", or "Role(n)".
std::string roleString(Role r);

class Permission {
 public:
  constexpr Permission() = default;
  constexpr explicit Permission(uint64_t v) : v_(v) {}
  [[nodiscard]] constexpr bool Has(Permission q) const { return (v_ & q.v_) == q.v_; }
  [[nodiscard]] constexpr Permission Mask(Permission m) const { return Permission(v_ & m.v_); }
  [[nodiscard]] int NumSet() const;
  [[nodiscard]] constexpr uint64_t Value() const { return v_; }
  // One single-bit permission per set bit, lowest bit first.
  [[nodiscard]] std::vector<Permission> ToSlice() const;
  [[nodiscard]] std::string String() const;
  [[nodiscard]] std::string StringSet() const;
  [[nodiscard]] std::string StringSingleOrSet() const;
  friend constexpr bool operator==(Permission, Permission) = default;

 private:
  uint64_t v_ = 0;
};

inline constexpr Permission PermNone{0};
inline constexpr Permission PermUsers{1};
inline constexpr Permission PermDrives{2};
inline constexpr Permission PermFiles{4};
inline constexpr Permission PermDownloadFiles{8};
inline constexpr Permission PermUploadFiles{16};
inline constexpr Permission PermDocker{32};
inline constexpr Permission PermTerminal{64};
inline constexpr Permission PermTunnel{128};
inline constexpr Permission PermAccessDirectories{256};
inline constexpr Permission PermKillController{512};
inline constexpr Permission PermGroups{1024};
inline constexpr Permission PermStats{2048};
inline constexpr Permission PermVPN{4096};
inline constexpr Permission PermVMO{8192};
inline constexpr Permission PermFilesAsOwner{16384};
inline constexpr Permission PermSudo{32768};
inline constexpr Permission PermSFTP{65536};
inline constexpr Permission PermAll{131071};
inline constexpr Permission permMax{131072};

struct Group;

struct UserInfo {
  std::string ID;
  Time CreatedAt;
  Time UpdatedAt;
  Bytes PublicKeyDER;
  imageconfig::Role Role = imageconfig::Role::RoleUser;
  Permission Permissions;
  std::string AccountName;
  std::string FullName;
  std::string HomeFolder;
  bool Imported = false;
  std::string Password;
  std::vector<Group> Groups;  // written only when not empty

  [[nodiscard]] bool HasPermission(Permission q) const { return Permissions.Has(q); }
  [[nodiscard]] uint32_t UID() const;
};

struct Group {
  std::string ID;
  Time CreatedAt;
  Time UpdatedAt;
  std::string Name;
  std::vector<UserInfo> Members;

  [[nodiscard]] uint32_t GID() const;
};

// Whether a group name is valid: "^[A-Za-z0-9-_.]+$".
bool validGroupName(std::string_view name);

// A numeric identifier in [65536, 2147483647] derived from a name by
// repeated SHA-256.
uint32_t GetLinuxID(std::string_view name);

}  // namespace kryvane::imageconfig
