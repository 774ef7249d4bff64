// A bare connection opened by a Client's transport, for protocols that
// libcurl does not speak itself (the websocket client): the same proxy
// rules, TCP and TLS limits, trust roots and host check as every request,
// but no request is sent. Internal to src/http.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "http/client.h"

namespace kryvane::http::detail {

// The connected easy handle stays in its own multi handle: libcurl hands a
// CONNECT_ONLY connection to curl_easy_send/curl_easy_recv only while the
// handle is attached, and closes it when the handle leaves.
class RawConnection {
 public:
  RawConnection() = default;
  RawConnection(std::shared_ptr<ClientState> st, CURLM* multi, CURL* easy)
      : st_(std::move(st)), multi_(multi), easy_(easy) {}
  ~RawConnection() { reset(); }
  RawConnection(RawConnection&& o) noexcept
      : st_(std::move(o.st_)), multi_(std::exchange(o.multi_, nullptr)), easy_(std::exchange(o.easy_, nullptr)) {}
  RawConnection& operator=(RawConnection&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
      multi_ = std::exchange(o.multi_, nullptr);
      easy_ = std::exchange(o.easy_, nullptr);
    }
    return *this;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  [[nodiscard]] CURL* easy() const { return easy_; }
  // The connection's socket; CURL_SOCKET_BAD once closed.
  [[nodiscard]] curl_socket_t socket() const;
  // Closes the connection.
  void reset();

 private:
  std::shared_ptr<ClientState> st_;  // the share handle the easy handle uses
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

// Opens a connection to `url`'s host (an http or https URL; https means
// TLS, verified as the client verifies) through the proxy the environment
// names for it, tunnelled with CONNECT for either scheme. TLS offers only
// HTTP/1.1. Fails like Client::send (with `op` in the text), or with the
// context's error when it ends first.
Result<RawConnection> connectOnly(const Context& ctx, const Client& client, const std::string& url,
                                  const std::string& op);

}  // namespace kryvane::http::detail
