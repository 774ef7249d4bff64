// Access lists of the Windows backend: the private descriptor that the
// service's folders and logs are made with (see platform/privatedir.h).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/windows/win.h"

namespace kryvane::platform::win {

// A self-relative security descriptor allocated by the system.
class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  ~SecurityDescriptor() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  SecurityDescriptor(SecurityDescriptor&& o) noexcept : sd_(o.sd_) { o.sd_ = nullptr; }
  SecurityDescriptor& operator=(SecurityDescriptor&& o) noexcept {
    std::swap(sd_, o.sd_);
    return *this;
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  [[nodiscard]] PSECURITY_DESCRIPTOR get() const { return sd_; }
  // Attributes that make a new object with this descriptor (not inheritable).
  [[nodiscard]] SECURITY_ATTRIBUTES attributes() const {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd_;
    sa.bInheritHandle = FALSE;
    return sa;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The protected DACL of the service's private folders and files: SYSTEM and
// Administrators full control, the running account too when it is not
// SYSTEM; each ACE inherited by objects and folders inside.
Result<SecurityDescriptor> privateDescriptor();

// Whether this process runs as LocalSystem.
bool runningAsSystem();

// Sets the private DACL, protected, on an object open with WRITE_DAC.
Error applyPrivateDacl(HANDLE h);

// A new directory in `dir` named after `pattern` ('*' replaced by a random
// number), made with `sa` (may be null: the inherited access list).
Result<std::string> createUniqueDir(const std::string& dir, std::string_view pattern, SECURITY_ATTRIBUTES* sa);

}  // namespace kryvane::platform::win
