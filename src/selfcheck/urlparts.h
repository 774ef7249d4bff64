// A URL split into its parts without any rewriting, so that a part can be
// changed and the text put together again as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kryvane::selfcheck {

struct URLParts {
  std::string scheme;  // lower case; empty for a relative reference
  bool hasAuthority = false;
  std::optional<std::string> user;      // text before ":" of the user part
  std::optional<std::string> password;  // text after ":" of the user part
  std::string host;                     // without brackets for IPv6
  std::string port;                     // empty when absent
  std::string path;
  std::optional<std::string> query;     // raw, without "?"
  std::optional<std::string> fragment;  // raw, without "#"

  // The URL written out again.
  [[nodiscard]] std::string text() const;
  // "host:port" with brackets around an IPv6 host.
  [[nodiscard]] std::string hostPort() const;
};

// Splits a URL; nullopt for texts that are no URL (control characters or
// blanks, a bad port, an unclosed IPv6 bracket, a scheme-less "a:b").
std::optional<URLParts> parseURLParts(std::string_view raw);

}  // namespace kryvane::selfcheck
