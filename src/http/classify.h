// The class of a failed libcurl transfer (http/errors.h), from libcurl's
// code, the system's error number and OpenSSL's verification result.
// Internal to src/http.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/context.h"
#include "http/errors.h"

namespace kryvane::http::detail {

// `detailText` is libcurl's error text; `host` is asked of the resolver once
// more when libcurl could not resolve it (libcurl does not say why).
TransportError classify(const Context& ctx, CURL* easy, CURLcode rc, const std::string& detailText,
                        const std::string& host);

}  // namespace kryvane::http::detail
