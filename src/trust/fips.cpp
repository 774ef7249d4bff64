/*
 * Turns on FIPS support in an installed OpenSSL and checks that it works. The installing path runs
 * the openssl tool to write fipsmodule.cnf, then passes the text of openssl.cnf through a pure
 * line editor and writes it back only if it changed. The probing path sets the process-wide
 * default property and generates a key. Start-up must come before either OpenSSL call, because
 * that is when the configuration naming the provider is read.
 */
#include "trust/fips.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/opensslfiles.h"
#include "trust/openssl/ossl.h"
#include "trust/vmkeys.h"

namespace kryvane::trust {

namespace {

struct LinePair {
  std::string commented;
  std::string enabled;
};

std::string forwardSlashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') {
      c = '/';
    }
  }
  return s;
}

}  // namespace

Error initOpenSSL() { return ossl::startup(); }

// A listed character gets its backslash first and is then appended like the others, so a$b becomes
// a\$b. Escaping twice doubles the backslashes, so pass raw paths only.
std::string configEscaper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
      case '$':
      case '#':
      case '\'':
      case '"':
      case '`': out += '\\'; break;
      default: break;
    }
    out += c;
  }
  return out;
}

Result<std::string> enableFIPSProvider(std::string_view cnf, std::string_view includePath) {
  // The order of the rows decides which missing line an error names. The first enabled form
  // contains the path, so an include already enabled for another path matches neither form and is
  // an error.
  const std::array<LinePair, 3> pairs = {{
      {"# .include fipsmodule.cnf", ".include " + configEscaper(includePath)},
      {"# fips = fips_sect", "fips = fips_sect"},
      {"# activate = 1", "activate = 1"},
  }};
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = cnf.find('\n', start);
    if (nl == std::string_view::npos) {
      // Text ending in a newline leaves an empty last entry here, which lets the join below
      // reproduce that newline exactly.
      lines.emplace_back(cnf.substr(start));
      break;
    }
    lines.emplace_back(cnf.substr(start, nl - start));
    start = nl + 1;
  }
  for (const LinePair& pair : pairs) {
    bool found = false;
    for (std::string& line : lines) {
      // The carriage return is set aside for the comparison and put back afterwards, so CRLF files
      // keep their line endings.
      bool cr = line.ends_with('\r');
      std::string_view body(line.data(), line.size() - (cr ? 1 : 0));
      if (body == pair.commented) {
        line = pair.enabled + (cr ? "\r" : "");
        // The scan goes on after a match, so a line repeated in several sections is enabled in
        // each.
        found = true;
      } else if (body == pair.enabled) {
        found = true;
      }
    }
    if (!found) {
      return errorf("openssl.cnf has no {} line to enable", quote(pair.commented));
    }
  }
  std::string out;
  out.reserve(cnf.size() + 256);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out += '\n';
    }
    out += lines[i];
  }
  return out;
}

Error fipsInstall(const std::string& installDir, const Context& ctx) {
  namespace fs = std::filesystem;
  fs::path dir(installDir);
  fs::path module = dir;
  for (std::string_view part : platform::fipsModulePath) {
    module /= part;
  }
  fs::path moduleConfig = dir / "fipsmodule.cnf";
  fs::path tool = dir / platform::opensslToolName;

  // The tool must not load the FIPS provider while it measures it.
  std::vector<std::string> env =
      platform::withEnv(platform::environment(), "OPENSSL_CONF", (dir / "fipsinstall-no-config.cnf").string());
  // This runs before openssl.cnf is read, so a failing tool leaves that file as it was.
  platform::CombinedOutput run = platform::runCombinedOutputEnv(
      ctx, tool.string(), {"fipsinstall", "-module", module.string(), "-out", moduleConfig.string()}, "", env);
  if (run.err) {
    return Error::withPayload(run.output, fmt::format("openssl fipsinstall: {}\n{}", run.err, run.output), run.err);
  }

  std::string cnfPath = (dir / "openssl.cnf").string();
  Result<std::string> cnf = platform::readFile(cnfPath);
  if (!cnf) {
    return cnf.error();
  }
  // Slashes are turned before the escaping inside, which would otherwise double each backslash of
  // a Windows path.
  Result<std::string> enabled = enableFIPSProvider(*cnf, forwardSlashes(moduleConfig.string()));
  if (!enabled) {
    return enabled.error();
  }
  if (*enabled == *cnf) {
    return {};  // already enabled: nothing to write
  }
  // Replaced atomically: the libraries read this file at every start.
  return platform::writeFileAtomic(cnfPath, *enabled, 0644);
}

Error FIPSModeSet(bool mode) {
  ossl::clearErrors();
  if (EVP_default_properties_enable_fips(nullptr, mode ? 1 : 0) != 1) {
    return ossl::sslErrors();
  }
  return {};
}

Error probeFIPS() {
  // Switching can succeed with no FIPS provider loaded, so only the key generation below shows
  // that one is usable. The key itself is discarded.
  if (Error e = FIPSModeSet(true)) {
    return e.wrap("enabling FIPS mode");
  }
  Result<VMKeys> keys = generateVMKeys();
  if (!keys) {
    return keys.error();
  }
  return {};
}

}  // namespace kryvane::trust

namespace kryvane::trust {

namespace {

// The quoted directory of an OpenSSL_version() line such as
// `OPENSSLDIR: "/usr/lib/ssl"`.
std::string reportedDir(int which) {
  std::string_view line = OpenSSL_version(which);
  size_t open = line.find('"');
  size_t close = line.rfind('"');
  // A single quote mark is found by both searches, making close equal to open, and gives an empty
  // result.
  if (open == std::string_view::npos || close <= open) return {};
  return std::string(line.substr(open + 1, close - open - 1));
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

OpenSSLPaths opensslPaths() {
  OpenSSLPaths p;
  // A variable set to nothing counts as unset. A bare file name has no parent, so configDir is
  // then empty.
  if (std::string conf = envValue("OPENSSL_CONF"); !conf.empty()) {
    p.configDir = std::filesystem::path(conf).parent_path().string();
  } else {
    p.configDir = reportedDir(OPENSSL_DIR);
  }
  p.modulesDir = envValue("OPENSSL_MODULES");
  if (p.modulesDir.empty()) p.modulesDir = reportedDir(OPENSSL_MODULES_DIR);
  return p;
}

const void* libcryptoAddress() { return reinterpret_cast<const void*>(&OpenSSL_version); }

}  // namespace kryvane::trust
