// A directory that goes, with everything in it, when the object goes: the
// run's private folder and the tests' temporary folders alike.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace kryvane::platform {

class ScopedDir {
 public:
  ScopedDir() = default;  // holds nothing
  // Takes over the directory `path`, made by the caller.
  explicit ScopedDir(std::string path) : path_(std::move(path)) {}
  ~ScopedDir() { (void)remove(); }
  ScopedDir(ScopedDir&& other) noexcept;
  ScopedDir& operator=(ScopedDir&& other) noexcept;
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // Removes the directory now with removeTree (privatedir.h: a link inside is
  // removed, never followed). Windows may hold the image and working folder of
  // a program that has just ended a moment after its end is reported, so a
  // failed removal is tried again for up to two seconds; the last failure is
  // returned. Afterwards the object holds nothing, whatever the outcome.
  Error remove();

 private:
  std::string path_;
};

}  // namespace kryvane::platform
