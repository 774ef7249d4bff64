// What the read-only self-check asks of the system: the rights the process
// runs with, access probes that leave nothing behind, the kind and identity
// of a path, directory listings, the program search path, the state of the
// service in the service manager, and where this system keeps the files the
// service depends on.
//
// File errors read like those of files.h ("open /x: permission denied") and
// carry errNotExist() or errPermission() for those classes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/exec.h"

namespace kryvane::platform {

// The process runs as the account the service runs as (Windows: the token's
// user is LocalSystem; Linux: the effective user is root).
bool runsAsServiceAccount();
// The process has the rights of the service (Windows: an elevated token or
// LocalSystem; Linux: the effective user is root).
bool hasServiceRights();

enum class PathKind : uint8_t { Other, Regular, Directory, Socket };

struct PathInfo {
  PathKind kind = PathKind::Other;
  uint64_t volume = 0;  // device or volume serial number
  uint64_t fileID = 0;  // inode or file index
};
// What the file system says about `path` (symbolic links followed).
Result<PathInfo> pathInfo(const std::string& path);
// Whether the two describe the same file.
bool sameFile(const PathInfo& a, const PathInfo& b);

// The error of a name that exists already; test with is().
const Error& errExist();

// Opens `path` for reading and closes it; a directory also has one entry
// name read from it (an empty directory is no error).
Error probeRead(const std::string& path, bool isDir);
// Opens the existing file for writing without creating or truncating it.
Error probeOpenWrite(const std::string& path);
// Creates `path` exclusively with owner-only permissions so that it is gone
// once closed (Windows: FILE_FLAG_DELETE_ON_CLOSE; Linux: unlinked at once).
// errExist() when the name exists.
Error probeCreate(const std::string& path);
// Whether the file may be executed by this process: opened with only the
// execute right (Windows: FILE_EXECUTE) or asked with access(X_OK) against
// the effective ids (Linux). The error names "open" and the path.
Error probeExecute(const std::string& path);

// The entry names of a directory in name order, without "." and "..". On a
// failure part way, the names read so far and the error.
struct DirListing {
  std::vector<std::string> names;
  Error err;
};
DirListing listDirectory(const std::string& path);

// The directory of the loaded module (executable or shared library) holding
// `address`.
Result<std::string> moduleDirectory(const void* address);

// One service as the service manager knows it. States and start types are
// numbered as on Windows: 1 stopped, 2 starting, 3 stopping, 4 running, 5-7
// paused; start type 2 automatic, 3 on demand, 4 disabled.
struct ServiceFacts {
  uint32_t state = 0;
  uint32_t startType = 0;
  std::string commandLine;
  std::string account;
};
// Which step of the query failed, carried as the error's payload.
enum class ServiceQueryStep : uint8_t { Connect, Name, Open, Status, Config };
struct ServiceQueryError {
  ServiceQueryStep step = ServiceQueryStep::Connect;
  bool notInstalled = false;  // the service does not exist (Windows error 1060)
};
// Asks the service manager about the service `name` (Windows: the service
// control manager; Linux: systemd, for the unit packaging installs). Nothing
// is changed. The error carries a ServiceQueryError.
Result<ServiceFacts> queryService(const Context& ctx, const std::string& name);

// Where this system keeps what the service depends on.
struct ServiceLayout {
  // The directory the installer uses, and the executable's name in it.
  std::string installerDir;
  std::string executableName;
  // The directory the installed OpenSSL libraries have compiled in as the
  // place of openssl.cnf and the provider modules; empty where OpenSSL is
  // the system's own.
  std::string opensslCompiledDir;
  // Whether openssl.cnf and the FIPS module belong beside the program
  // (Windows) rather than where the system's libcrypto looks (Linux).
  bool opensslBesideProgram = false;
  // The directory to look for the OpenSSL libraries in, and their names.
  std::string libDir;
  std::vector<std::string> libNames;
  // The process's temporary directory.
  std::string tempDir;
  // Why the temporary directories are not checked by an account other than
  // the service's.
  std::string tempNote;
  // The executable suffix of programs ("" or ".exe").
  std::string exeSuffix;
};
// `libcryptoAddress` is the address of any libcrypto function: where the
// libraries are not in a fixed system directory, their directory is that
// module's.
ServiceLayout serviceLayout(const void* libcryptoAddress);

}  // namespace kryvane::platform
