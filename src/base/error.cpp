/*
 * Builds and walks chains of shared, immutable nodes, where a null node is the nil error. Wrapping
 * puts a new node in front and shares the rest, so copies and wraps keep the address of the inner
 * nodes. That address is the identity which the sentinel tests compare.
 */
#include "base/error.h"

namespace kryvane {

Error::Error(std::string message)
    : node_(std::make_shared<Node>(Node{std::move(message), nullptr, nullptr, std::type_index(typeid(void)), false})) {}

Error Error::wrap(std::string message) const {
  if (!node_) {
    return {};
  }
  Error e;
  e.node_ = std::make_shared<Node>(Node{std::move(message), node_, nullptr, std::type_index(typeid(void)), true});
  return e;
}

std::string Error::text() const {
  if (!node_) {
    return "<nil>";
  }
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    out += n->text;
    // A node that is not a wrap holds its full text, so printing stops here even if it has a
    // cause, which root() and is() still follow.
    if (!n->isWrap) {
      break;
    }
    out += ": ";
  }
  return out;
}

std::string_view Error::message() const {
  if (!node_) {
    return "<nil>";
  }
  return node_->text;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

Error Error::root() const {
  if (!node_) {
    return {};
  }
  std::shared_ptr<const Node> cur = node_;
  while (cur->cause) {
    cur = cur->cause;
  }
  return Error(cur);
}

bool Error::is(const Error& sentinel) const {
  // A nil sentinel matches only a nil error, never the end of a chain.
  if (!sentinel.node_) {
    return !node_;
  }
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == sentinel.node_.get()) {
      return true;
    }
  }
  return false;
}

bool Error::isStop() const { return is(errCanceled()) || is(errDeadlineExceeded()); }

// The static keeps one node for the whole program; building it per call would break identity.
const Error& errCanceled() {
  static const Error e = Error::sentinel("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e = Error::sentinel("context deadline exceeded");
  return e;
}

}  // namespace kryvane
