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
  // Maps all of the file at `path` as it is now. An empty file gives an
  // empty view without a mapping.
  static Result<MappedFile> open(const std::string& path);

  MappedFile() = default;
  ~MappedFile() { unmap(); }
  MappedFile(MappedFile&& o) noexcept
      : view_(std::exchange(o.view_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&& o) noexcept {
    if (this != &o) {
      unmap();
      view_ = std::exchange(o.view_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The file's bytes; valid while this object lives. The file must not be
  // shortened meanwhile: reading past its new end is a fault of the process.
  [[nodiscard]] std::string_view bytes() const { return {static_cast<const char*>(view_), size_}; }

 private:
  MappedFile(const void* view, size_t size) : view_(view), size_(size) {}
  void unmap();  // the backend's; leaves the object empty

  const void* view_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kryvane::platform
