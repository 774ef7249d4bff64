/*
 * Passes control requests between threads through one mutex-guarded queue: push and wake change it
 * under the lock and notify afterwards, and wait hands out queued requests before it reports the
 * wake-up, which stays set.
 */
#include "platform/servicehost.h"

namespace kryvane::platform {

void ServiceRequests::push(const ServiceRequest& r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(r);
  }
  cv_.notify_all();
}

void ServiceRequests::wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

std::optional<ServiceRequest> ServiceRequests::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return woken_ || !queue_.empty(); });
  if (queue_.empty()) {
    return std::nullopt;
  }
  ServiceRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

}  // namespace kryvane::platform
