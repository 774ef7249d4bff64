// Files: whole-file reads and crash-safe whole-file replacement.
//
// Errors read like the operating system's own, lower-cased and prefixed with
// the operation and path ("open /x/controller.toml: no such file or
// directory"). errNotExist() and errPermission() can be tested with is().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/writer.h"

namespace kryvane::platform {

// Sentinels found along the chain of a file error.
const Error& errNotExist();
const Error& errPermission();
// "is not a regular file": a FIFO, device, socket or pipe where a file was
// expected, refused as it is opened (never waited on).
const Error& errNotRegular();

// Opens `path` for writing (created with `permIfNew` when missing), either
// emptied or appended to. Windows has no mode bits: a `permIfNew` without
// group and other bits gives the file the private access list of
// platform/privatedir.h, whether it is new or not.
enum class OpenMode { Truncate, Append };
Result<std::shared_ptr<Writer>> openFileWriter(const std::string& path, OpenMode mode, uint32_t permIfNew = 0644);

// The whole content of the file at `path`. Only a regular file is read: it
// is opened without waiting (a FIFO cannot block the caller) and anything
// else fails with errNotRegular ("open <path>: is not a regular file"), a
// directory with "read <path>: is a directory".
Result<std::string> readFile(const std::string& path);

// Reads the file at `path` (opened as readFile opens it) from its start to
// its end in pieces of at most `step` bytes, handing each to `each` in
// order. One buffer of `step` bytes serves every piece: a piece is valid
// only during its call. An error from `each` ends the reading and is
// returned.
Error readFileInSteps(const std::string& path, size_t step, const std::function<Error(std::string_view)>& each);

// Replaces the file at `path` with `data` so that the path always names
// either the complete old content or the complete new content: the data is
// written to a new file beside it, flushed to disk, and renamed over the old
// one; the directory is then flushed. The new file keeps the old file's
// permission bits and owner (Windows: its access list, and its owner where
// the process may set it), or gets `modeIfNew` when there was no file. On failure
// the old file is untouched and no temporary file is left behind.
Error writeFileAtomic(const std::string& path, std::string_view data, uint32_t modeIfNew);

// Renames `from` to `to`, replacing a file `to` that exists. On Windows
// this works on a file that is open elsewhere only when every handle on it
// allows deletion (FILE_SHARE_DELETE), as the log writer's handles do.
Error renameFile(const std::string& from, const std::string& to);

// Gives the file `from` the second name `to` (a hard link; both must be on
// one volume), which must not exist: the same bytes under two names, not a
// copy. Windows keeps one security descriptor per file, as POSIX keeps one
// mode.
Error linkFile(const std::string& from, const std::string& to);

// The permission bits (including set-id and sticky bits) of the file.
Result<uint32_t> fileMode(const std::string& path);

// What the file system says about one path (symbolic links followed).
struct FileInfo {
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime;
  bool regular = false;
  bool anyExecuteBit = false;  // owner, group or other may execute
};
Result<FileInfo> statFile(const std::string& path);

// Reads at most the last `maxBytes` of the regular file at `path` (refused
// as readFile refuses), and its status at the time of reading into `info`
// (may be null). Opening, reading the
// status and reading each fail with the operation and path in the text
// ("open ...", "stat ...", "read ...").
Result<std::string> readFileTail(const std::string& path, int64_t maxBytes, FileInfo* info);

}  // namespace kryvane::platform
