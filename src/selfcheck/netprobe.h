// Network probes: one sentence and a fix for a network error, and the
// backend probe over "GET /info" (reachability, version, certificate
// expiry, plain HTTP, redirects).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "selfcheck/report.h"

namespace kryvane::selfcheck {

struct Classification {
  std::string what;  // one sentence about the failure
  std::string fix;   // what to do; may be empty
};

// Describes a network error by its class (never by its text). `addr` is
// the "host:port" that was being reached.
Classification Classify(const Error& err, const std::string& addr);

// A context deadline, the system's time-out, or a network time-out.
bool isTimeout(const Error& err);

// "localhost" or a loopback address text.
bool isLoopback(std::string_view host);

// The standard reason phrase of an HTTP status (IANA's registry); "" for a
// code without one.
std::string_view reasonPhrase(int status);
// An HTTP status with its reason phrase ("404 Not Found"): the standard
// one, else the server's own (`serverPhrase`), else the code alone.
std::string statusLine(int status, std::string_view serverPhrase = {});

struct InfoProbe {
  selfcheck::Result Result;
  std::string Version;  // empty when none was read
};

// Probes `baseURL` with GET <baseURL>/info. `client` may be null: a client
// with default settings is then used.
InfoProbe CheckInfo(const Context& ctx, const std::string& id, const std::string& title, const std::string& baseURL,
                    const http::Client* client);

}  // namespace kryvane::selfcheck
