/*
 * Hands the caller's function to a new thread by address, which holds because runWithStack joins
 * that thread before it returns.
 */
#include "support/stack.h"

#include <pthread.h>

#include <stdexcept>

namespace kryvane::testsupport {

namespace {
// `fn` has to handle its own exceptions: they do not cross to the joining thread.
void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

void runWithStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  int rc = pthread_create(&t, &attr, &trampoline, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    throw std::runtime_error("pthread_create failed");
  }
  pthread_join(t, nullptr);
}

}  // namespace kryvane::testsupport
