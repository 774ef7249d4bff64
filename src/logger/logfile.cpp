#include "logger/logfile.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include "logger/jsonline.h"
#include "logger/logger.h"
#include "platform/files.h"
#include "platform/tempfile.h"

namespace kryvane::logger {

namespace {

// After a failed rotation, how much more is written before the next try.
constexpr int64_t minRetryBytes = int64_t{64} * 1024;

class RotatingFile final : public Writer {
 public:
  RotatingFile(std::string path, LogFileLimits limits, uint32_t perm, std::shared_ptr<Writer> file)
      : path_(std::move(path)), limits_(limits), perm_(perm), file_(std::move(file)), limit_(limits.maxBytes) {}

  kryvane::Error write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    while (!bytes.empty()) {
      size_t n = piece(bytes);
      if (n == 0) {
        rotate();
        continue;
      }
      if (file_ == nullptr) {
        if (kryvane::Error e = reopen(platform::OpenMode::Append)) {
          return e;  // these lines are lost; the next write tries again
        }
      }
      if (kryvane::Error e = file_->write(bytes.substr(0, n))) {
        return e;
      }
      size_ += static_cast<int64_t>(n);
      atLineStart_ = bytes[n - 1] == '\n';
      bytes.remove_prefix(n);
    }
    return {};
  }

 private:
  // How much of `bytes` goes into the current file; 0: rotate first.
  [[nodiscard]] size_t piece(std::string_view bytes) const {
    if (!atLineStart_) {
      // The rest of a started line stays with it.
      size_t nl = bytes.find('\n');
      return nl == std::string_view::npos ? bytes.size() : nl + 1;
    }
    // A file that holds no line yet (at most the rotation's note) takes
    // at least one.
    const bool fresh = size_ <= noteBytes_;
    if (size_ >= limit_ && !fresh) {
      return 0;
    }
    const auto room = static_cast<size_t>(std::max<int64_t>(limit_ - size_, 0));
    if (bytes.size() <= room) {
      return bytes.size();
    }
    size_t last = bytes.substr(0, room).rfind('\n');
    if (last != std::string_view::npos) {
      return last + 1;
    }
    if (fresh) {
      // One line longer than a whole file: it gets a file of its own.
      size_t nl = bytes.find('\n');
      return nl == std::string_view::npos ? bytes.size() : nl + 1;
    }
    return 0;
  }

  // Moves the current file to .1 and starts an empty one. When the file
  // cannot be renamed (on Windows: someone holds it open without allowing
  // that), writing goes on in it and the rotation is tried again later; once
  // it has reached twice its limit it is emptied instead, so the disk stays
  // bounded.
  void rotate() {
    file_.reset();  // closed before the rename: Windows needs that
    kryvane::Error err = shiftOldFiles();
    const int64_t cap = 2 * limits_.maxBytes;
    if (!err || limit_ >= cap) {
      (void)reopen(platform::OpenMode::Truncate);  // on failure the next write tries again
      if (!err && file_ != nullptr && limits_.oldFiles > 0) {
        noteRotation();
      }
      if (err) {
        logger::Error("failed to rotate log file {}: {}; emptied it instead", path_, err);
      }
      return;
    }
    (void)reopen(platform::OpenMode::Append);
    // Each try allows more room, up to the cap, so writing always goes on.
    int64_t next = size_ + std::max(limits_.maxBytes / 8, minRetryBytes);
    limit_ = next > limit_ && next < cap ? next : cap;
    logger::Error("failed to rotate log file {}: {}", path_, err);
  }

  // The new file's first line names the file that holds what came before.
  void noteRotation() {
    const std::string name = std::filesystem::path(rotatedLogFile(path_, 1)).filename().string();
    const std::string line =
        entryLine(LogLevel::Info, std::string(rotationNote) + name, std::chrono::system_clock::now());
    if (!file_->write(line)) {
      size_ = noteBytes_ = static_cast<int64_t>(line.size());
    }
  }

  // .N is removed, .k becomes .k+1, the file becomes .1. Only the last step
  // decides: an old file that is missing or stuck is passed over.
  kryvane::Error shiftOldFiles() {
    if (limits_.oldFiles <= 0) {
      return platform::removeFile(path_);
    }
    (void)platform::removeFile(rotatedLogFile(path_, limits_.oldFiles));
    for (int k = limits_.oldFiles - 1; k >= 1; --k) {
      (void)platform::renameFile(rotatedLogFile(path_, k), rotatedLogFile(path_, k + 1));
    }
    return platform::renameFile(path_, rotatedLogFile(path_, 1));
  }

  kryvane::Error reopen(platform::OpenMode mode) {
    file_.reset();
    if (mode == platform::OpenMode::Truncate) {
      size_ = 0;
      noteBytes_ = 0;
      limit_ = limits_.maxBytes;
      atLineStart_ = true;
    }
    auto f = platform::openFileWriter(path_, mode, perm_);
    if (!f.ok()) {
      return f.error();
    }
    file_ = *f;
    return {};
  }

  std::mutex mu_;
  const std::string path_;
  const LogFileLimits limits_;
  const uint32_t perm_;
  std::shared_ptr<Writer> file_;  // null after a failed open
  int64_t size_ = 0;
  int64_t noteBytes_ = 0;  // the rotation's note at the file's start
  int64_t limit_;          // the size that starts a rotation
  bool atLineStart_ = true;
};

}  // namespace

std::string rotatedLogFile(const std::string& path, int n) { return path + "." + std::to_string(n); }

std::string rotationMark() { return R"("data":")" + std::string(rotationNote); }

Result<std::shared_ptr<Writer>> openLogFile(const std::string& path, LogFileLimits limits, uint32_t permIfNew) {
  auto f = platform::openFileWriter(path, platform::OpenMode::Truncate, permIfNew);
  if (!f.ok() || limits.maxBytes <= 0) {
    return f;
  }
  return std::shared_ptr<Writer>(std::make_shared<RotatingFile>(path, limits, permIfNew, *f));
}

}  // namespace kryvane::logger
