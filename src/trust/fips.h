// OpenSSL start-up and the FIPS provider: installing its configuration
// beside the program, switching FIPS mode, and proving that it works.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace kryvane::trust {

// Initialises OpenSSL once per process, before anything else uses it: reads
// the libraries' configuration (which loads the FIPS provider once
// fips-install has run), error strings, ciphers and digests.
Error initOpenSSL();

// The whole fips-install command for the installation in `installDir` (the
// running executable's directory): the shipped OpenSSL tool writes
// fipsmodule.cnf for the shipped FIPS module, then openssl.cnf gets its
// three FIPS lines switched on.
Error fipsInstall(const std::string& installDir, const Context& ctx = Context::background());

// openssl.cnf text with the include of `includePath` and the fips and
// activate lines enabled. Text that has them already comes back unchanged.
Result<std::string> enableFIPSProvider(std::string_view cnf, std::string_view includePath);

// A backslash before each backslash, $, #, single quote, double quote and
// backquote: a path as openssl.cnf's .include line needs it.
std::string configEscaper(std::string_view s);

// Switches the default property of algorithm look-ups to FIPS-approved
// implementations only (true) or back (false). Loads and tests nothing.
Error FIPSModeSet(bool mode);

// Where this process's libcrypto reads openssl.cnf and loads provider
// modules from: OPENSSL_CONF's directory and OPENSSL_MODULES when they are
// set, else the directories compiled into the library.
struct OpenSSLPaths {
  std::string configDir;
  std::string modulesDir;
};
OpenSSLPaths opensslPaths();
// The address of a libcrypto function (which module the library is).
const void* libcryptoAddress();

// Switches FIPS mode on and generates a VM key inside it. The process stays
// in FIPS mode.
Error probeFIPS();

}  // namespace kryvane::trust
