/*
 * Picks the proxy settings for a request: proxyFor() first rules out loopback hosts and otherwise
 * reads the variables for the scheme through envAny().
 */
#include "http/proxy.h"

#include <cstdlib>

namespace kryvane::http::detail {

namespace {

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // The program never changes its environment while it runs.
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    // An empty value counts as unset, so an empty HTTPS_PROXY still lets https_proxy apply.
    if (v != nullptr && *v != '\0') {
      return v;
    }
  }
  return {};
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") {
    return true;
  }
  // 127.0.0.0/8 written as a dotted quad.
  if (host.rfind("127.", 0) != 0) {
    return false;
  }
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

ProxyChoice proxyFor(const std::string& scheme, const std::string& host) {
  ProxyChoice pc;
  if (isLoopback(host)) {
    return pc;
  }
  pc.proxy = scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy") : envAny("HTTP_PROXY", "http_proxy");
  pc.noProxy = envAny("NO_PROXY", "no_proxy");
  return pc;
}

}  // namespace kryvane::http::detail
