// The backend's records: its error body and error value, its time value,
// the session records of the VM login, and the VM endpoints' records.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/jsonread.h"
#include "base/error.h"
#include "base/ipaddr.h"
#include "trust/rsapublickey.h"

namespace kryvane::backend {

// ---- errors ----

struct StackTraceElement {
  std::string Class;  // JSON "class"
  std::string Method;
  std::string File;
  int64_t Line = 0;
};

// The backend's JSON error body.
struct ErrorBody {
  std::string Error;                     // "error": machine-readable code
  std::string Message;                   // "message"
  Json Details = Json::object();         // "details", left out when empty
  std::shared_ptr<ErrorBody> Cause;      // "cause", left out when absent
  std::vector<StackTraceElement> Stack;  // "stack", left out when empty
};
kryvane::Error errorBodyFromJSON(const Json& j, ErrorBody& out);
Json errorBodyToJSON(const ErrorBody& b);

// The error value of a failed exchange; it travels as the payload of the
// Error whose text is Message.
struct ErrorResponse {
  int Status = 0;
  std::string Message;
  std::shared_ptr<const ErrorBody> Body;

  [[nodiscard]] int StatusCode() const { return Status; }
  // Body's code, or "unknown" without a body.
  [[nodiscard]] std::string ErrorCode() const { return Body ? Body->Error : "unknown"; }
  [[nodiscard]] const ErrorBody* Info() const { return Body.get(); }
};

// ---- time ----

// The backend's time value: milliseconds since the epoch on the wire. Held
// as seconds and nanoseconds so that every 64-bit millisecond count fits.
struct Timestamp {
  int64_t Seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t Nanos = 0;    // 0 to 999999999

  // The point in time, clamped to the clock's range.
  [[nodiscard]] std::chrono::system_clock::time_point Time() const;
  [[nodiscard]] int64_t UnixMilli() const;
  static Timestamp fromUnixMilli(int64_t ms);
  static Timestamp fromTime(std::chrono::system_clock::time_point t);
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;  // NOLINT(modernize-use-nullptr)
};
// Accepts an integer (milliseconds) or an RFC 3339 text; null leaves `out`.
kryvane::Error timestampFromJSON(const Json& j, Timestamp& out);
Json timestampToJSON(const Timestamp& t);

// ---- sessions ----

struct SessionInfo {
  std::string ID, UserID, OwnerID, OwnerType, MachineID;
  Timestamp Created, Expires;
  Json Actions = Json::array();
  bool SingleUse = false, Refreshable = false;
  std::string MailboxID;
  std::vector<std::string> Projects;
};
kryvane::Error sessionInfoFromJSON(const Json& j, SessionInfo& out);

struct SupportedFactor {
  std::string ID, URL;
};

struct SessionChallenge {
  std::string ChallID;
  std::string ServerToken;
  int32_t ExtraFactors = 0;
  std::vector<SupportedFactor> SupportedFactors;
};
kryvane::Error sessionChallengeFromJSON(const Json& j, SessionChallenge& out);

struct SessionChallengeResponse {
  std::string ChallID, ServerToken, ClientToken, Signature;
  int64_t SaltLen = 0;
  std::optional<std::vector<std::string>> MFATokens;  // null when none
};
Json sessionChallengeResponseToJSON(const SessionChallengeResponse& r);

struct VMAuthenticationSuccess {
  SessionInfo SessionInfo_;  // JSON "sessionInfo"
  Json VM;                   // the VM's record, not interpreted
  bool EscrowRequired = false;
};
kryvane::Error vmAuthenticationSuccessFromJSON(const Json& j, VMAuthenticationSuccess& out);

// ---- VM endpoints ----

struct VMRegistrationRequest {
  std::string ID;
  std::optional<trust::RSAPublicKey> PublicKey;
  std::optional<IPAddr> IP;
  uint32_t ProtocolVer = 0;
  std::string StubVersion;  // left out when empty
};
Json vmRegistrationRequestToJSON(const VMRegistrationRequest& r);

struct UserRegInfo {
  std::string AccountName;
  std::string FullName;
};

struct VMRegistration {
  std::string OwnerType;
  std::string OwnerID;
  std::optional<trust::RSAPublicKey> OwnerPublicKey;
  UserRegInfo UserExtraInfo;
  std::string VMConfigID;
  std::string VMName;
};
kryvane::Error vmRegistrationFromJSON(const Json& j, VMRegistration& out);

}  // namespace kryvane::backend

// The registration reply's default text form, as the log shows it:
// {ownerType ownerID &{modulus exponent} {accountName fullName} vmConfigID vmName}
template <>
struct fmt::formatter<kryvane::backend::VMRegistration> : fmt::formatter<std::string_view> {
  auto format(const kryvane::backend::VMRegistration& r, fmt::format_context& ctx) const {
    std::string key = "<nil>";
    if (r.OwnerPublicKey) {
      key = fmt::format("&{{{} {}}}", r.OwnerPublicKey->N ? r.OwnerPublicKey->N->hex() : std::string("<nil>"),
                        r.OwnerPublicKey->E);
    }
    return fmt::format_to(ctx.out(), "{{{} {} {} {{{} {}}} {} {}}}", r.OwnerType, r.OwnerID, key,
                          r.UserExtraInfo.AccountName, r.UserExtraInfo.FullName, r.VMConfigID, r.VMName);
  }
};
