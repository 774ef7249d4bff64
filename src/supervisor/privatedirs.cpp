#include "supervisor/privatedirs.h"

#include <filesystem>
#include <utility>

#include "logger/logger.h"
#include "platform/privatedir.h"
#include "supervisor/download.h"

namespace kryvane::supervisor {

PrivateDirs::~PrivateDirs() {
  httpCache().endSpill();  // its files go with the directory
  std::string path = root_.path();
  if (Error e = root_.remove()) {
    logger::Warning("failed to remove temporary directory {}: {}", path, e.text());
  }
}

std::string PrivateDirs::scratch() const { return (std::filesystem::path(root_.path()) / "vmc-tmp").string(); }

// The private directory and its scratch directory, each made exclusively
// with the access list of a private directory (platform/privatedir.h).
Result<std::unique_ptr<PrivateDirs>> PrivateDirs::make(const std::string& tempRoot) {
  auto dir = platform::createPrivateDir(tempRoot, "kryvane-vmc*");
  if (!dir.ok()) {
    return dir.error().wrap("failed to create temporary directory");
  }
  std::unique_ptr<PrivateDirs> dirs(new PrivateDirs(*dir));
  httpCache().spillTo(*dir);
  if (Error e = platform::createPrivateSubdir(dirs->scratch())) {
    return e.wrap("failed to create temporary directory for VM controller scratch space");
  }
  return dirs;
}

}  // namespace kryvane::supervisor
