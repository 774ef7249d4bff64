#include "selfcheck/redact.h"

#include <re2/re2.h>

#include "selfcheck/urlparts.h"

namespace kryvane::selfcheck {

namespace {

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
  static const RE2 re(
      R"((?i)\b([A-Za-z0-9_.-]*(?:token|secret|passw(?:or)?d|api[_-]?key|auth|signature|credential)[A-Za-z0-9_.-]*=)[^&\s"';,]+)",
      quiet());
  return re;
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
  return redactParameters(out);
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
