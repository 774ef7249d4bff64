// The proxy for one request, from the process environment.
#pragma once

#include <string>

namespace kryvane::http::detail {

struct ProxyChoice {
  std::string proxy;    // empty: connect directly
  std::string noProxy;  // NO_PROXY list handed to libcurl
};

// HTTPS_PROXY/https_proxy for https URLs, HTTP_PROXY/http_proxy for http
// URLs (upper case first), NO_PROXY/no_proxy as exceptions. Requests to
// "localhost" and to loopback addresses never use a proxy.
ProxyChoice proxyFor(const std::string& scheme, const std::string& host);

}  // namespace kryvane::http::detail
