// Temporary files and directories with random names, created exclusively so
// that nothing already there (a planted file or link) is ever reused.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kryvane::platform {

// The system's directory for temporary files: TMPDIR when set, else /tmp
// (Windows: GetTempPath).
std::string systemTempDir();

// A new file opened for writing. The file is closed when the object goes;
// removing it is the owner's job (see removeFile).
class TempFile {
 public:
  struct State;
  TempFile(std::string path, std::unique_ptr<State> st);
  ~TempFile();
  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // Writes all of `bytes`.
  Error write(std::string_view bytes);
  // Flushes the data to disk and closes the file; later writes fail.
  Error syncAndClose();

 private:
  std::string path_;
  std::unique_ptr<State> st_;
};

// Creates a new file in `dir` (empty: systemTempDir()) whose name is
// `pattern` with its last '*' replaced by a random decimal number (appended
// when there is no '*'), with mode 0600. Retries on a name clash.
Result<TempFile> createTempFile(const std::string& dir, std::string_view pattern);

// Creates a new directory in `dir` (empty: systemTempDir()) named like
// createTempFile's files, with mode 0700 (Windows: the access list its
// parent passes on); returns its path. A folder the service keeps anything
// in comes from createPrivateDir (privatedir.h) instead.
Result<std::string> createTempDir(const std::string& dir, std::string_view pattern);

// Removes a file; a file that is already gone is not an error.
Error removeFile(const std::string& path);

}  // namespace kryvane::platform
