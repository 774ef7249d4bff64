#include "selfcheck/redact.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/base64.h"
#include "selfcheck/urlparts.h"

namespace kryvane::selfcheck {

namespace {

// A name holds one of these words when its value is a secret.
std::string secretName() {
  return R"re([A-Za-z0-9_.-]*(?:token|secret|passw(?:or)?d|api[_-]?key|auth|signature|credential)[A-Za-z0-9_.-]*)re";
}

RE2::Options quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

const RE2& urlPassword() {
  static const RE2 re(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^\s/@:]*:)\S*@)", quiet());
  return re;
}

const RE2& secretParameter() {
  static const RE2 re(R"re((?i)\b()re" + secretName() + R"re(=)[^&\s"';,]+)re", quiet());
  return re;
}

// "password":"value" in JSON, escaped quotes inside the value included.
const RE2& secretJSONMember() {
  static const RE2 re(R"re((?i)(")re" + secretName() + R"re("\s*:\s*")(?:[^"\\]|\\.)*")re", quiet());
  return re;
}

// "Authorization: Bearer x" and "X-Api-Key: x" as a header or log line
// writes them: the value's first word, after an authentication scheme.
const RE2& secretHeader() {
  static const RE2 re(
      R"re((?i)\b()re" + secretName() + R"re(:[ \t]*"?(?:(?:bearer|basic|digest|negotiate)[ \t]+)?)[^\s"',;]+)re",
      quiet());
  return re;
}

// A bearer token wherever it stands (RFC 6750's b64token).
const RE2& bearerToken() {
  static const RE2 re(R"((?i)\b(bearer[ \t]+)[A-Za-z0-9\-._~+/]+=*)", quiet());
  return re;
}

// Basic credentials wherever they stand: hidden only when the word after
// "Basic" really is Base64 of "user:password", so prose keeps its words.
const RE2& basicCredentials() {
  static const RE2 re(R"((?i)\bbasic[ \t]+([A-Za-z0-9+/]+={0,2}))", quiet());
  return re;
}

std::string redactBasic(std::string_view s) {
  std::string out;
  re2::StringPiece in(s.data(), s.size());
  re2::StringPiece token;
  const char* copied = s.data();
  while (RE2::FindAndConsume(&in, basicCredentials(), &token)) {
    Result<Bytes> raw = base64Decode(std::string_view(token.data(), token.size()));
    if (!raw.ok() || std::find(raw->begin(), raw->end(), ':') == raw->end()) continue;
    out.append(copied, token.data());
    out += "***";
    copied = token.data() + token.size();
  }
  out.append(copied, s.data() + s.size());
  return out;
}

}  // namespace

std::string redactParameters(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, secretParameter(), R"(\1***)");
  return out;
}

std::string RedactText(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, urlPassword(), R"(\1***@)");
  out = redactParameters(out);
  RE2::GlobalReplace(&out, secretJSONMember(), R"(\1***")");
  RE2::GlobalReplace(&out, secretHeader(), R"(\1***)");
  RE2::GlobalReplace(&out, bearerToken(), R"(\1***)");
  return redactBasic(out);
}

std::string RedactURL(std::string_view raw) {
  auto u = parseURLParts(raw);
  if (!u) {
    return RedactText(raw);
  }
  if (!u->user && !u->query) {
    return std::string(raw);
  }
  if (u->password) {
    u->password = "***";
  }
  if (u->query) {
    u->query = redactParameters(*u->query);
  }
  return u->text();
}

}  // namespace kryvane::selfcheck
