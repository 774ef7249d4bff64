// Error: a failure as a value, with an optional cause.
//
// A default-constructed Error is "no error" (nil): `if (err)` is true only
// for a real failure. Wrapping keeps the cause: Error("x").wrap("failed to y")
// reads "failed to y: x". Errors are cheap to copy (one shared pointer).
//
// Along the chain of causes an Error answers:
//   is(sentinel)   identity test against a sentinel made with Error::sentinel
//   as<T>()        the first typed payload of type T (nullptr when none)
//   root()         the innermost cause
//   isStop()       whether the root is a context cancellation or deadline
#pragma once

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace kryvane {

class [[nodiscard]] Error {
 public:
  Error() = default;  // nil
  explicit Error(std::string message);

  // A distinguished error for is() tests; compare by identity, not text.
  static Error sentinel(std::string message) { return Error(std::move(message)); }

  // An error whose text is `text` and that carries `payload`; `cause` (may
  // be nil) is what root() and is() continue with.
  template <typename T>
  static Error withPayload(T payload, std::string text, Error cause = {}) {
    Error e;
    e.node_ = std::make_shared<Node>(Node{std::move(text), std::move(cause.node_),
                                          std::make_shared<T>(std::move(payload)), std::type_index(typeid(T)), false});
    return e;
  }

  // "message: <this error's text>". Wrapping nil gives nil.
  [[nodiscard]] Error wrap(std::string message) const;

  [[nodiscard]] bool isNil() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full text ("<nil>" for no error).
  [[nodiscard]] std::string text() const;
  // Only this link's own message (the text without the cause for a wrap).
  [[nodiscard]] std::string_view message() const;
  // The next link of the chain, nil at the end.
  [[nodiscard]] Error cause() const;
  [[nodiscard]] Error root() const;

  [[nodiscard]] bool is(const Error& sentinel) const;
  template <typename T>
  [[nodiscard]] const T* as() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payload && n->payloadType == std::type_index(typeid(T))) {
        return static_cast<const T*>(n->payload.get());
      }
    }
    return nullptr;
  }

  // True when the root cause is a context cancellation or deadline: a stop
  // was requested.
  [[nodiscard]] bool isStop() const;

  // Two errors are the same when they are the same object (sentinel identity).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;  // full text when not a wrap; own message for a wrap
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    std::type_index payloadType = std::type_index(typeid(void));
    bool isWrap = false;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Builds a new error from a fmt format: errorf("bad key {}", k).
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text(); }

// The context sentinels; an Error whose root is one of them means "stopped".
const Error& errCanceled();
const Error& errDeadlineExceeded();

}  // namespace kryvane

template <>
struct fmt::formatter<kryvane::Error> : fmt::formatter<std::string_view> {
  auto format(const kryvane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
