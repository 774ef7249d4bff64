/*
 * Turns the backend's JSON into the module's records and back, and converts timestamps between
 * JSON, milliseconds and the system clock. The decoders take an already parsed value and fill the
 * caller's record through the field readers of jsonread.h, so defaults set beforehand survive
 * missing keys. They return the first error found, and the record may then be partly filled.
 * Larger records reuse the smaller decoders: a VM login answer reads its session through
 * sessionInfoFromJSON, which reads its times through timestampFromJSON.
 */
#include "backend/types.h"

#include <charconv>

#include "base/text.h"

namespace kryvane::backend {

using kryvane::Error;

// ---- errors ----

Error errorBodyFromJSON(const Json& j, ErrorBody& out) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_object()) {
    // Null and objects are already handled, so expectObject gives an error here and is called for
    // its text.
    return expectObject(j, "ErrorBody");
  }
  if (Error e = readString(j, "error", out.Error, "ErrorBody")) {
    return e;
  }
  if (Error e = readString(j, "message", out.Message, "ErrorBody")) {
    return e;
  }
  if (const Json* d = findField(j, "details"); d != nullptr && !d->is_null()) {
    if (!d->is_object()) {
      return typeError(*d, "ErrorBody", "details", "map[string]interface {}");
    }
    out.Details = *d;
  }
  if (const Json* c = findField(j, "cause"); c != nullptr && !c->is_null()) {
    // Recursion goes one level deeper per cause and has no limit of its own; for replies read by
    // firstJSONValue, maxJSONDepth bounds it. The cause is attached only once it has been read
    // whole.
    auto cause = std::make_shared<ErrorBody>();
    if (Error e = errorBodyFromJSON(*c, *cause)) {
      return e;
    }
    out.Cause = cause;
  }
  if (const Json* s = findField(j, "stack"); s != nullptr && !s->is_null()) {
    if (!s->is_array()) {
      return typeError(*s, "ErrorBody", "stack", "[]StackTraceElement");
    }
    // Collected aside, so that a bad element leaves out.Stack as it was. A null element passes
    // expectObject and adds an entry with default fields.
    std::vector<StackTraceElement> stack;
    for (const auto& e : *s) {
      StackTraceElement el;
      if (Error err = expectObject(e, "StackTraceElement")) {
        return err;
      }
      // The braced list runs all four reads, left to right, before the loop looks at the first
      // result. A bad "class" therefore does not keep "method" from being read, but its error is
      // the one returned.
      for (Error err :
           {readString(e, "class", el.Class, "StackTraceElement"),
            readString(e, "method", el.Method, "StackTraceElement"),
            readString(e, "file", el.File, "StackTraceElement"), readInt(e, "line", el.Line, "StackTraceElement")}) {
        if (err) {
          return err;
        }
      }
      stack.push_back(std::move(el));
    }
    out.Stack = std::move(stack);
  }
  return {};
}

Json errorBodyToJSON(const ErrorBody& b) {
  // "error" and "message" are written even when empty; the other members appear only when they
  // hold something. An ordered object keeps this order in the output.
  Json j = Json::object();
  j["error"] = b.Error;
  j["message"] = b.Message;
  if (!b.Details.empty()) {
    j["details"] = b.Details;
  }
  if (b.Cause) {
    j["cause"] = errorBodyToJSON(*b.Cause);
  }
  if (!b.Stack.empty()) {
    Json s = Json::array();
    for (const auto& e : b.Stack) {
      s.push_back(Json{{"class", e.Class}, {"method", e.Method}, {"file", e.File}, {"line", e.Line}});
    }
    j["stack"] = s;
  }
  return j;
}

// ---- time ----

int64_t Timestamp::UnixMilli() const {
  // Borrow one second for negative times so that no step leaves the range.
  if (Seconds < 0 && Nanos > 0) {
    // For INT64_MIN milliseconds, Seconds is -9223372036854776 and Nanos 192000000. Seconds * 1000
    // would overflow, while -9223372036854775 * 1000 + (192 - 1000) lands exactly on the minimum.
    return (Seconds + 1) * 1000 + (Nanos / 1000000 - 1000);
  }
  return Seconds * 1000 + Nanos / 1000000;
}

Timestamp Timestamp::fromUnixMilli(int64_t ms) {
  int64_t sec = ms / 1000;
  int64_t rem = ms % 1000;
  // C++ division rounds toward zero, but Nanos must not be negative. For -1 ms the quotient is 0
  // and the remainder -1, which becomes {-1, 999000000}.
  if (rem < 0) {
    rem += 1000;
    sec -= 1;
  }
  return Timestamp{sec, static_cast<int32_t>(rem * 1000000)};
}

Timestamp Timestamp::fromTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // The same borrow as in fromUnixMilli: one nanosecond before the epoch becomes {-1, 999999999}.
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  return Timestamp{sec, static_cast<int32_t>(rem)};
}

std::chrono::system_clock::time_point Timestamp::Time() const {
  using std::chrono::system_clock;
  // The clock counts nanoseconds in 64 bits: about 292 years either side.
  constexpr int64_t limit = INT64_MAX / 1000000000 - 1;
  // Times beyond the clock's reach saturate instead of overflowing. The second taken off the limit
  // leaves room for adding Nanos.
  if (Seconds > limit) {
    return system_clock::time_point::max();
  }
  if (Seconds < -limit) {
    return system_clock::time_point::min();
  }
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(Seconds) +
                                                                                     std::chrono::nanoseconds(Nanos)));
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it out of the month arithmetic.
  y -= m <= 2 ? 1 : 0;
  // Floor division into 400-year blocks. January of year 0 gives y = -1, which must fall into era
  // -1 as its year 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: March 1 gives 0, and April 1 gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and the epoch. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n digits and checks the bounds itself. After a failure `out` may hold the digits
// read so far, so it counts only when the result is true.
bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<Timestamp> parseRFC3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The length test has to come before the first s[...]: 19 characters of date and time plus at
  // least one for the zone. The later indexes rely on it.
  if (!digitsAt(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, se)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays. The table allows February 29, and the leap test
  // takes it back for years such as 1900. A leap second (60) is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns, so ".25" gives 200000000 + 50000000. After nine
    // digits the scale is 0, and further digits are accepted without effect.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
  }
  int offsetMinutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // pos + 3 is tested before the colon is read, since only the first two digits are known to be
    // there.
    if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digitsAt(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+02:00" gives 120 and "-05:30" gives -330. The 6 characters skipped next are the sign, two
    // digits, the colon and two digits.
    offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    // A time without a zone is refused, not taken as UTC.
    return std::nullopt;
  }
  if (pos != s.size()) {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 00:00:00+01:00 on 1970-01-01 becomes -3600.
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + int64_t{h} * 3600 +
                 int64_t{mi} * 60 + se - int64_t{offsetMinutes} * 60;
  return Timestamp{secs, static_cast<int32_t>(nanos)};
}

}  // namespace

Error timestampFromJSON(const Json& j, Timestamp& out) {
  if (j.is_null()) {
    return {};
  }
  if (j.is_number_integer()) {
    out = Timestamp::fromUnixMilli(j.get<int64_t>());
    return {};
  }
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return errorf("strconv.ParseInt: parsing {}: value out of range", quote(j.dump()));
    }
    out = Timestamp::fromUnixMilli(static_cast<int64_t>(j.get<uint64_t>()));
    return {};
  }
  // A number written with a fraction or an exponent is refused even when its value is whole, such
  // as 1.0.
  if (j.is_number_float()) {
    return errorf("strconv.ParseInt: parsing {}: invalid syntax", quote(j.dump()));
  }
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    auto t = parseRFC3339(s);
    if (!t) {
      // The string comes from the peer and may be long, so it is clipped before it goes into the
      // error text.
      return errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", quote(clipText(s)));
    }
    out = *t;
    return {};
  }
  // Booleans, arrays and objects end here. The replace handler matters because a plain dump()
  // throws on strings that are not valid UTF-8.
  return errorf("kryvane: invalid timestamp: {}", clipText(j.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// Written as a number of milliseconds, so anything finer than a millisecond is lost.
Json timestampToJSON(const Timestamp& t) { return t.UnixMilli(); }

// ---- sessions ----

Error sessionInfoFromJSON(const Json& j, SessionInfo& out) {
  if (Error e = expectObject(j, "SessionInfo")) {
    return e;
  }
  // expectObject lets null through, so it needs its own exit, with `out` untouched.
  if (j.is_null()) {
    return {};
  }
  constexpr std::string_view r = "SessionInfo";
  for (Error e : {readString(j, "id", out.ID, r), readString(j, "userID", out.UserID, r),
                  readString(j, "ownerID", out.OwnerID, r), readString(j, "ownerType", out.OwnerType, r),
                  readString(j, "machineID", out.MachineID, r), readBool(j, "singleUse", out.SingleUse, r),
                  readBool(j, "refreshable", out.Refreshable, r), readString(j, "mailboxID", out.MailboxID, r),
                  readStrings(j, "projects", out.Projects, r)}) {
    if (e) {
      return e;
    }
  }
  // A null is passed on as well; timestampFromJSON leaves the time unchanged for it.
  if (const Json* v = findField(j, "created"); v != nullptr) {
    if (Error e = timestampFromJSON(*v, out.Created)) {
      return e;
    }
  }
  if (const Json* v = findField(j, "expires"); v != nullptr) {
    if (Error e = timestampFromJSON(*v, out.Expires)) {
      return e;
    }
  }
  if (const Json* v = findField(j, "actions"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) {
      return typeError(*v, r, "actions", "[]interface {}");
    }
    // Kept as raw JSON: only the array itself is checked, not its elements.
    out.Actions = *v;
  }
  return {};
}

Error sessionChallengeFromJSON(const Json& j, SessionChallenge& out) {
  if (Error e = expectObject(j, "SessionChallenge")) {
    return e;
  }
  if (j.is_null()) {
    return {};
  }
  constexpr std::string_view r = "SessionChallenge";
  // Starts from the current value, so a missing or null key writes the same number back below.
  int64_t extra = out.ExtraFactors;
  for (Error e : {readString(j, "challID", out.ChallID, r), readString(j, "serverToken", out.ServerToken, r),
                  readInt(j, "extraFactors", extra, r)}) {
    if (e) {
      return e;
    }
  }
  // Checked before narrowing, so 2147483648 is an error and does not wrap. Only a value read from
  // the member can be out of range here, so findField cannot return null.
  if (extra < INT32_MIN || extra > INT32_MAX) {
    return typeError(*findField(j, "extraFactors"), r, "extraFactors", "int32");
  }
  out.ExtraFactors = static_cast<int32_t>(extra);
  // Read leniently: a value that is not an array is ignored without an error, while an array
  // replaces the earlier list.
  if (const Json* v = findField(j, "supportedFactors"); v != nullptr && v->is_array()) {
    out.SupportedFactors.clear();
    for (const auto& f : *v) {
      // Errors of the two reads are dropped on purpose of leniency: an "id" of the wrong kind
      // stays at its default, and the factor is still added.
      SupportedFactor sf;
      (void)readString(f, "id", sf.ID, "SupportedFactor");
      (void)readString(f, "url", sf.URL, "SupportedFactor");
      out.SupportedFactors.push_back(sf);
    }
  }
  return {};
}

Json sessionChallengeResponseToJSON(const SessionChallengeResponse& r) {
  Json j = Json::object();
  j["challID"] = r.ChallID;
  j["serverToken"] = r.ServerToken;
  j["clientToken"] = r.ClientToken;
  j["signature"] = r.Signature;
  j["saltLen"] = r.SaltLen;
  // The key is sent either way: null when no tokens were set, [] when an empty list was.
  j["mfaTokens"] = r.MFATokens ? Json(*r.MFATokens) : Json(nullptr);
  return j;
}

Error vmAuthenticationSuccessFromJSON(const Json& j, VMAuthenticationSuccess& out) {
  if (Error e = expectObject(j, "VMAuthenticationSuccess")) {
    return e;
  }
  if (j.is_null()) {
    return {};
  }
  if (const Json* v = findField(j, "sessionInfo"); v != nullptr) {
    if (Error e = sessionInfoFromJSON(*v, out.SessionInfo_)) {
      return e;
    }
  }
  if (const Json* v = findField(j, "vm"); v != nullptr) {
    // Taken over unchecked, whatever its kind. Unlike the field readers, this lets a null replace
    // the earlier value.
    out.VM = *v;
  }
  return readBool(j, "escrowRequired", out.EscrowRequired, "VMAuthenticationSuccess");
}

// ---- VM endpoints ----

Json vmRegistrationRequestToJSON(const VMRegistrationRequest& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  // A missing key is sent as null, but a missing address as an empty string, and an empty stub
  // version is left out altogether.
  j["pubkey"] = r.PublicKey ? trust::rsaPublicKeyToJSON(*r.PublicKey) : Json(nullptr);
  j["ip"] = r.IP ? r.IP->text() : std::string();
  j["protocolVer"] = r.ProtocolVer;
  if (!r.StubVersion.empty()) {
    j["stubVersion"] = r.StubVersion;
  }
  return j;
}

Error vmRegistrationFromJSON(const Json& j, VMRegistration& out) {
  if (Error e = expectObject(j, "VMRegistration")) {
    return e;
  }
  if (j.is_null()) {
    return {};
  }
  constexpr std::string_view r = "VMRegistration";
  for (Error e : {readString(j, "ownerType", out.OwnerType, r), readString(j, "ownerID", out.OwnerID, r),
                  readString(j, "vmConfigID", out.VMConfigID, r), readString(j, "vmName", out.VMName, r)}) {
    if (e) {
      return e;
    }
  }
  if (const Json* v = findField(j, "userExtraInfo"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) {
      return typeError(*v, r, "userExtraInfo", "UserRegInfo");
    }
    // These reads work on the nested object, and their errors name UserRegInfo as the record.
    for (Error e : {readString(*v, "accountName", out.UserExtraInfo.AccountName, "UserRegInfo"),
                    readString(*v, "fullName", out.UserExtraInfo.FullName, "UserRegInfo")}) {
      if (e) {
        return e;
      }
    }
  }
  // There is no null test here; what a null key means is left to rsaPublicKeyFromJSON. If it
  // fails, the fields read above stay filled.
  if (const Json* v = findField(j, "ownerPublicKey"); v != nullptr) {
    if (Error e = trust::rsaPublicKeyFromJSON(*v, out.OwnerPublicKey)) {
      return e;
    }
  }
  return {};
}

}  // namespace kryvane::backend
