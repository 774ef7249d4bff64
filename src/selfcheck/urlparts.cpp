/*
 * Takes a URL apart and joins it again, keeping the text of each part undecoded; only the scheme
 * is changed, to lower case. The parser cuts off the fragment, then the scheme, then the query,
 * and reads what is left as an optional authority and a path. Optional members tell a missing part
 * from an empty one, so a bare "?" at the end is written out again by text().
 */
#include "selfcheck/urlparts.h"

#include "base/text.h"

namespace kryvane::selfcheck {

namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) {
    return alpha;
  }
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// "[::1]:80" gives the host "::1" and the port "80". Without brackets the last colon separates the
// port. A port must consist of digits, but its range is not tested and it may be empty.
bool splitHostPort(std::string_view hp, URLParts& u) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    u.host = std::string(hp.substr(1, close - 1));
    hp.remove_prefix(close + 1);
    if (hp.empty()) {
      return true;
    }
    if (hp.front() != ':') {
      return false;
    }
    u.port = std::string(hp.substr(1));
  } else {
    size_t colon = hp.rfind(':');
    u.host = std::string(hp.substr(0, colon));
    if (colon != std::string_view::npos) {
      u.port = std::string(hp.substr(colon + 1));
    }
  }
  for (char c : u.port) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<URLParts> parseURLParts(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return std::nullopt;
    }
  }
  URLParts u;
  // Goes first, so that a "?", "/" or ":" inside the fragment is not taken for a separator.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(raw.substr(hash + 1));
    raw = raw.substr(0, hash);
  }
  size_t i = 0;
  while (i < raw.size() && isSchemeChar(raw[i], i == 0)) {
    ++i;
  }
  // Any leading name before a colon counts as a scheme: "localhost:80" has the scheme "localhost"
  // and the path "80", with no host.
  if (i > 0 && i < raw.size() && raw[i] == ':') {
    u.scheme = toLowerASCII(raw.substr(0, i));
    raw.remove_prefix(i + 1);
  } else if (size_t colon = raw.find(':'); colon != std::string_view::npos && colon < raw.find('/')) {
    return std::nullopt;  // "a b:c" style: a colon in the first path segment
  }
  if (size_t q = raw.find('?'); q != std::string_view::npos) {
    u.query = std::string(raw.substr(q + 1));
    raw = raw.substr(0, q);
  }
  if (raw.substr(0, 2) == "//") {
    raw.remove_prefix(2);
    u.hasAuthority = true;
    size_t slash = raw.find('/');
    std::string_view authority = raw.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(raw.substr(slash));
    // The last "@" ends the user part and the first ":" divides it, so "u:p:q@w@h" has the user
    // "u", the password "p:q@w" and the host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      size_t colon = userinfo.find(':');
      u.user = std::string(userinfo.substr(0, colon));
      if (colon != std::string_view::npos) {
        u.password = std::string(userinfo.substr(colon + 1));
      }
    }
    if (!splitHostPort(authority, u)) {
      return std::nullopt;
    }
  } else {
    u.path = std::string(raw);
  }
  return u;
}

std::string URLParts::hostPort() const {
  // A colon in the host can only come from a bracketed address when the parser filled it, so the
  // brackets are put back.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string URLParts::text() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme + ":";
  }
  if (hasAuthority) {
    out += "//";
    if (user) {
      out += *user;
      if (password) {
        out += ":" + *password;
      }
      out += "@";
    }
    out += hostPort();
  }
  out += path;
  if (query) {
    out += "?" + *query;
  }
  if (fragment) {
    out += "#" + *fragment;
  }
  return out;
}

}  // namespace kryvane::selfcheck
