// A whole file mapped read-only into the address space.
//
// The pages of such a mapping are the file's own: the system reads them in
// when they are touched and may drop them again at any time, so the bytes
// take no private memory of the process (unlike a copy on the heap).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace kryvane::platform {

class MappedFile {
 public:
  // Whether the file is kept from changing while the object lives.
  // Windows: the file stays open with read sharing only, so nobody may
  // write, rename or delete it (a program may still be started from it).
  // POSIX has no such lock: there the file's folder must be the caller's
  // own, and nothing more is done.
  enum class Hold { No, AgainstChanges };

  // Maps all of the file at `path` as it is now. An empty file gives an
  // empty view without a mapping.
  static Result<MappedFile> open(const std::string& path, Hold hold = Hold::No);

  MappedFile() = default;
  ~MappedFile() { unmap(); }
  MappedFile(MappedFile&& o) noexcept
      : view_(std::exchange(o.view_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        held_(std::exchange(o.held_, nullptr)) {}
  MappedFile& operator=(MappedFile&& o) noexcept {
    if (this != &o) {
      unmap();
      view_ = std::exchange(o.view_, nullptr);
      size_ = std::exchange(o.size_, 0);
      held_ = std::exchange(o.held_, nullptr);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The file's bytes; valid while this object lives. The file must not be
  // shortened meanwhile: reading past its new end is a fault of the process.
  [[nodiscard]] std::string_view bytes() const { return {static_cast<const char*>(view_), size_}; }

 private:
  MappedFile(const void* view, size_t size, void* held = nullptr) : view_(view), size_(size), held_(held) {}
  void unmap();  // the backend's; leaves the object empty

  const void* view_ = nullptr;
  size_t size_ = 0;
  void* held_ = nullptr;  // Windows: the file's handle while held
};

}  // namespace kryvane::platform
