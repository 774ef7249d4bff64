// Private directories: folders that only the service's own account and the
// administrators can use, made exclusively under a fresh name, and the
// removal of a tree that never follows a link out of it.
//
// Windows: a private directory gets a protected DACL (nothing inherited from
// the folder above): SYSTEM and Administrators full control, and the running
// account too when it is not SYSTEM (a `debug` run by an administrator).
// Every ACE is inherited by what is made inside. A folder such as
// C:\Windows\Temp lets Users create folders and files and makes each creator
// their owner; a folder made there with no descriptor of its own would let
// them in. POSIX: mode 0755 and the process's owner, as made by mkdir; a new
// file there follows the process's umask.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kryvane::platform {

// Where the service makes its private directories: on Windows, as SYSTEM,
// the system's SYSTEM-only temporary folder where it has one
// (GetTempPath2W: C:\Windows\SystemTemp), otherwise systemTempDir().
std::string privateTempRoot();

// Creates a new directory in `parent` (empty: privateTempRoot()) named
// `pattern` with its last '*' replaced by a random number, with the access
// list above; returns its path. Nothing that exists is ever used: a name
// clash is retried with another name. An access list the system refuses is
// an error, never a fallback to the inherited one.
Result<std::string> createPrivateDir(const std::string& parent, std::string_view pattern);

// Creates the directory `path`, which must not exist, inside a private
// directory: it inherits the private access list (Windows) or gets mode
// 0755 (POSIX).
Error createPrivateSubdir(const std::string& path);

// Removes `path` and everything below it. A symbolic link, junction or
// mount point met on the way is removed itself; what it points at is never
// touched. A path that does not exist is no error. The first failure ends
// the removal and is returned ("remove <path>: <reason>").
Error removeTree(const std::string& path);

// The access list of a private directory as an SDDL string ("D:P(A;OICI;FA;;;SY)…"),
// exactly as createPrivateDir hands it to the system. POSIX: empty.
Result<std::string> privateDirSDDL();

}  // namespace kryvane::platform
