// A websocket client (RFC 6455) over an http::Client's transport.
//
// The connection is opened by the client's own transport (http/connect.h),
// so a websocket gets exactly what every request gets: the proxy from the
// environment (a CONNECT tunnel, for ws:// and wss:// alike), the same TLS
// verification against the same roots, the same connect and TLS handshake
// limits. On top of it this module speaks the protocol itself: the HTTP/1.1
// upgrade with its key and Sec-WebSocket-Accept check, masked client
// frames, fragmented messages, ping/pong and the closing handshake. No
// extension or subprotocol is offered.
//
// Everything the server sends is hostile until checked: the handshake's
// answer is bounded, every frame header is checked before its payload is
// read, a frame or a message over its limit ends the connection with close
// code 1009, and a protocol violation with 1002 (1007 for text that is not
// UTF-8). No wait is unbounded by the caller: every blocking call takes a
// Context, and a silent peer holds a call only until its context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "http/client.h"

namespace kryvane::http {

enum class MessageType { Text = 1, Binary = 2 };

struct WebSocketMessage {
  MessageType type = MessageType::Text;
  std::string data;
};

// Close codes the client sends or meets.
namespace closecode {
inline constexpr int Normal = 1000;
inline constexpr int GoingAway = 1001;
inline constexpr int ProtocolError = 1002;
inline constexpr int NoStatus = 1005;  // a close frame without a code
inline constexpr int InvalidPayload = 1007;
inline constexpr int MessageTooBig = 1009;
}  // namespace closecode

// The longest close() waits for the server's close frame.
inline constexpr std::chrono::seconds closeWait{5};

struct WebSocketOptions {
  // The whole dial (connection, TLS, upgrade) must be done within this.
  std::chrono::milliseconds handshakeTimeout{45000};
  // The largest frame and the largest message accepted from the server.
  int64_t maxFrameSize = int64_t{1} << 20;
  int64_t maxMessageSize = int64_t{8} << 20;
  // Outgoing messages longer than this are sent in fragments of this size.
  size_t writeFragmentSize = size_t{64} << 10;
};

struct WebSocketRequest {
  std::string url;                   // ws://, wss://, or http:// and https:// for the same
  std::vector<Header> headers = {};  // sent with the upgrade request
  std::string cookie = {};           // a "Cookie" header value when non-empty
  WebSocketOptions options = {};
};

// The payload of a dial whose upgrade the server did not accept: its answer
// (the body cut at maxPeerText bytes).
struct HandshakeError {
  Response response;
};

// The payload of the error of a connection that the peer closed.
struct CloseError {
  int code = closecode::NoStatus;
  std::string reason;
};

namespace detail {
class WSConn;
}

// One websocket connection. Move-only; destroying it drops the connection
// without a closing handshake (use close() for one).
//
// One receive() and one send() may run at the same time on different
// threads; close() may be called from any thread. After a failure or a
// close, every call fails with that error.
class WebSocket {
 public:
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // Sends one message (in fragments when it is long).
  Error send(const Context& ctx, MessageType type, std::string_view data);
  Error sendText(const Context& ctx, std::string_view text) { return send(ctx, MessageType::Text, text); }
  Error sendBinary(const Context& ctx, std::string_view data) { return send(ctx, MessageType::Binary, data); }

  // The next whole message. Pings are answered and pongs dropped on the
  // way. A close frame from the server is answered and gives an error with
  // a CloseError payload.
  Result<WebSocketMessage> receive(const Context& ctx);

  // The closing handshake: sends a close frame with `code` (1000-1003,
  // 1007-1011, 3000-4999; NoStatus sends none) and `reason` (cut at 123
  // bytes), waits for the server's close frame (messages still arriving are
  // dropped) until the context ends or closeWait has passed, then closes
  // the connection. Nil when the close frame went out.
  Error close(const Context& ctx, int code = closecode::Normal, std::string_view reason = {});

 private:
  friend Result<WebSocket> dialWebSocket(const Context& ctx, const Client& client, const WebSocketRequest& req);
  explicit WebSocket(std::unique_ptr<detail::WSConn> c);
  std::unique_ptr<detail::WSConn> c_;
};

// Opens a websocket connection with the client's transport. Fails with the
// transport's errors, with the context's error, with a Timeout transport
// error after the handshake limit, and with a HandshakeError payload when
// the server answers the upgrade with anything but a valid 101.
Result<WebSocket> dialWebSocket(const Context& ctx, const Client& client, const WebSocketRequest& req);

}  // namespace kryvane::http
