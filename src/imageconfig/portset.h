// PortSet: a set of TCP ports 1-65535 as a bit set indexed by port number,
// grown in 64-bit words as high ports are added. Port 0 is never a member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "imageconfig/toml/value.h"

namespace kryvane::imageconfig {

class PortSet {
 public:
  // Adds x; a port outside 1-65535 fails with "invalid port (x)".
  Error CheckedSet(int x);
  Error CheckedSet64(int64_t x);
  // Adds the port; ports outside 1-65535 are ignored.
  void Set(int port);
  // Clamp both bounds into 1-65535, then add min..max (nothing when max < min).
  void SetRangeInclusive(int minPort, int maxPort);
  // Clamp min into 1-65535 and maxExcl into 1-65536, then add min..maxExcl-1.
  void SetRangeHalfOpen(int minPort, int maxPortExcl);
  void SetAll();
  void Clear(int port);
  void ClearRangeInclusive(int minPort, int maxPort);
  void ClearRangeHalfOpen(int minPort, int maxPortExcl);
  void ClearAll();
  [[nodiscard]] PortSet Clone() const { return *this; }
  [[nodiscard]] bool Get(int port) const;
  void Intersect(const PortSet& other);
  void Union(const PortSet& other);
  void Difference(const PortSet& other);
  [[nodiscard]] int Cardinality() const;
  // Highest member plus one; 0 for the empty set.
  [[nodiscard]] int Len() const;
  // The smallest member above port (any member for a negative port), or -1.
  [[nodiscard]] int Next(int port) const;
  [[nodiscard]] std::vector<uint16_t> AsSliceU16() const;
  // "0"/"1" per port from 0 up to the highest member; empty for no members.
  [[nodiscard]] std::string String() const;

  // Adds the members that a decoded TOML value names (a port number, a
  // "n" or "n-m" string, or a list of those). Members added before a
  // failing element stay.
  Error decodeTOML(const toml::Value& v);
  // Adds the members that a JSON text names (same forms as TOML; numbers
  // are taken as written).
  Error decodeJSON(std::string_view text);
  // The same from an already parsed JSON value; a float is read back as
  // its shortest text.
  Error decodeJSONValue(const nlohmann::ordered_json& v);
  // "[22,80,443]": the members ascending, no spaces; "[]" when empty.
  [[nodiscard]] std::string MarshalTOML() const;

  friend bool operator==(const PortSet& a, const PortSet& b);

 private:
  void trim();
  std::vector<uint64_t> words_;
};

}  // namespace kryvane::imageconfig
