// The look-up runs on a thread of its own: neither getaddrinfo nor
// GetAddrInfoW can be interrupted, and a DNS server that never answers
// holds them for the resolver's whole time-out. The caller waits for the
// answer or the context's end, whichever comes first; the worker then
// finishes alone and drops its answer (the state is shared, so neither
// side outlives what it uses).
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/net.h"
#include "platform/resolver.h"

namespace kryvane::platform {

namespace {

using Addresses = Result<std::vector<std::string>>;

struct pendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Addresses> answer;
};

}  // namespace

Result<std::vector<std::string>> lookupHost(const Context& ctx, const std::string& host) {
  if (ctx.done()) {
    return ctx.err().wrap("lookup " + host);
  }
  auto p = std::make_shared<pendingLookup>();
  try {
    std::thread([p, host] {
      Addresses a = detail::resolveHost(host);
      std::lock_guard<std::mutex> lk(p->mu);
      p->answer.emplace(std::move(a));
      p->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error::withPayload(LookupError{}, "lookup " + host + ": " + e.what());
  }
  CallbackHandle wake = ctx.onDone([p] {
    std::lock_guard<std::mutex> lk(p->mu);
    p->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(p->mu);
  p->cv.wait(lk, [&] { return p->answer.has_value() || ctx.done(); });
  if (p->answer) {
    return std::move(*p->answer);
  }
  return ctx.err().wrap("lookup " + host);
}

Result<std::vector<std::string>> lookupHost(const std::string& host) { return detail::resolveHost(host); }

}  // namespace kryvane::platform
