#include "platform/tempfile.h"

namespace kryvane::platform {

struct TempFile::State {
  std::string path;
};

std::string systemTempDir() { return "/tmp"; }
TempFile::TempFile(std::unique_ptr<State> st) : st_(std::move(st)) {}
TempFile::~TempFile() = default;
TempFile::TempFile(TempFile&&) noexcept = default;
TempFile& TempFile::operator=(TempFile&&) noexcept = default;
const std::string& TempFile::path() const { return st_->path; }
Error TempFile::write(std::string_view) { return Error("not implemented"); }
Error TempFile::syncAndClose() { return Error("not implemented"); }
Result<TempFile> createTempFile(const std::string&, std::string_view) { return Error("not implemented"); }
Result<std::string> createTempDir(const std::string&, std::string_view) { return Error("not implemented"); }
Error removeFile(const std::string&) { return Error("not implemented"); }

}  // namespace kryvane::platform
