/*
 * Opens a WebSocket over a raw libcurl connection and speaks the frame protocol itself.
 * dialWebSocket() checks the request, connects, sends the upgrade and, once the answer is
 * accepted, wraps the WSConn in a WebSocket that passes calls on to it. Incoming bytes go from
 * readMore() into rbuf_, are cut into frames by readFrame() and joined into messages by
 * addToMessage(); outgoing data goes through encodeFrame() and writeAll(). One thread may send
 * while another receives, under separate locks. The first recorded failure is kept and closes the
 * connection, and later calls return it.
 */
#include "http/websocket.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "http/connect.h"
#include "http/errors.h"
#include "http/wshandshake.h"

namespace kryvane::http {

namespace detail {

namespace {

// The upgrade answer's status line and headers together.
constexpr size_t kMaxHandshakeHead = size_t{64} << 10;
constexpr size_t kReadChunk = size_t{16} << 10;
constexpr size_t kMaxControlPayload = 125;
// A control payload holds 125 bytes, and the close code takes the first two.
constexpr size_t kMaxCloseReason = 123;
// A failed connection still tries to say why, but not for long.
constexpr std::chrono::seconds kFailCloseWait{1};

// Values as they stand in the low four bits of a frame's first byte. Those from 8 up are control
// frames, which checkHeader() tests with op >= 8.
enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// The kind travels as the error's payload, so a caller can tell a time-out from a reset without
// reading the text.
Error wsError(ErrorKind kind, std::string text) {
  TransportError te;
  te.kind = kind;
  return Error::withPayload(te, std::move(text));
}

// A protocol failure: the error and the close code that tells the server.
struct Violation {
  // Goes into the close frame; violate() also derives the error kind from it.
  int code;
  std::string text;
};

// decodeUTF8() is negative for a malformed sequence; otherwise len moves i on to the next
// character. An empty string is valid.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (decodeUTF8(s, i, len) < 0) {
      return false;
    }
    i += len;
  }
  return true;
}

// Codes a close frame may carry on the wire.
bool sendableCloseCode(int code) {
  // The gaps are codes the protocol reserves or leaves unassigned: 1000 passes, 1006 does not.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

// An empty multi handle used only as a poll that another thread can wake:
// libcurl's wake-up works on every system the client runs on.
class Waiter {
 public:
  // curl_multi_init() gives null on failure, so ok() must be checked before wait() or wake().
  Waiter() : m_(curl_multi_init()) {}
  ~Waiter() {
    if (m_ != nullptr) {
      curl_multi_cleanup(m_);
    }
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  [[nodiscard]] bool ok() const { return m_ != nullptr; }
  void wake() const { curl_multi_wakeup(m_); }

  // Waits until `s` is ready for `events`, `stop` is set (and wake() was
  // called) or `ctx` ends. Nil when the socket is ready.
  Error wait(const Context& ctx, curl_socket_t s, short events, const std::atomic<bool>& stop) const {
    std::atomic<bool> ended{false};
    // cb is declared after ended, so it is destroyed first, while the flag its callback writes
    // still exists.
    CallbackHandle cb = ctx.onDone([this, &ended] {
      ended = true;
      wake();
    });
    for (;;) {
      // The flags are checked before each poll. A wake-up sent between this check and the poll is
      // not lost: libcurl keeps it, and the next poll returns at once.
      if (ended || ctx.done()) {
        return ctx.err();
      }
      if (stop) {
        return wsError(ErrorKind::Closed, "websocket: connection closed");
      }
      curl_waitfd fd{s, events, 0};
      int n = 0;
      // The time limit only bounds how long a missed wake-up could last.
      if (curl_multi_poll(m_, &fd, 1, 60000, &n) != CURLM_OK) {
        return wsError(ErrorKind::Other, "websocket: poll failed");
      }
      // With no event the poll ended by a wake-up or its time limit, so the loop checks the flags
      // again.
      if (fd.revents != 0) {
        return {};
      }
    }
  }

 private:
  CURLM* m_;
};

// One frame as it goes on the wire: masked, as every client frame must be.
std::string encodeFrame(uint8_t opcode, bool fin, std::string_view payload, const std::string& mask) {
  std::string f;
  // Room for the longest header: 2 bytes, an 8-byte length and the 4-byte mask.
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint64_t n = payload.size();
  // The length takes the shortest of three forms, high byte first. 300 bytes are 0x012C, so the
  // second byte is 0xFE (mask bit and 126), followed by 0x01 and 0x2C.
  if (n <= 125) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      f.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
  }
  f += mask;
  // The mask must hold four bytes, which the callers check; payload[5] is combined with mask[1].
  for (size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  }
  return f;
}

// A received frame. The payload is kept as it arrived, because checkHeader() refuses masked frames
// from the server.
struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;
};

}  // namespace

// The connection behind a WebSocket. Locks are taken in the order readMu_, writeMu_, then ioMu_
// and stateMu_: receive() answers pings while it holds readMu_, so nothing may wait for readMu_
// while holding writeMu_. No thread holds ioMu_ while it waits for the socket, so a waiting reader
// does not stop a writer.
class WSConn {
 public:
  // sock_ is read from raw_, not from the moved-from argument, so raw_ has to stay declared before
  // it.
  WSConn(RawConnection raw, WebSocketOptions o) : raw_(std::move(raw)), o_(o), sock_(raw_.socket()) {}
  // Drops the connection without a close frame; close() is the orderly way to end it.
  ~WSConn() { shutdown(); }
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  [[nodiscard]] bool ready() const { return readWaiter_.ok() && writeWaiter_.ok() && sock_ != CURL_SOCKET_BAD; }

  // ---- the handshake, before the connection is shared ----

  Error writeRequest(const Context& ctx, const std::string& bytes) {
    size_t written = 0;
    return writeAll(ctx, writeWaiter_, bytes, written);
  }

  // The answer's head up to its blank line; what follows stays buffered.
  Result<std::string> readHead(const Context& ctx) {
    for (;;) {
      size_t end = rbuf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The first CRLF stays with the head, so its last line ends like the others; all four
        // bytes leave the buffer.
        std::string head = rbuf_.substr(0, end + 2);
        rbuf_.erase(0, end + 4);
        return head;
      }
      if (rbuf_.size() > kMaxHandshakeHead) {
        return wsError(ErrorKind::BodyTooLarge,
                       fmt::format("websocket: handshake answer exceeds {} bytes", kMaxHandshakeHead));
      }
      if (Error e = readMore(ctx)) {
        return e;
      }
    }
  }

  // What arrives of a refused upgrade's body, at most `limit` bytes; stops
  // quietly at the end of the context or of the connection.
  std::string readBody(const Context& ctx, const Response& r, size_t limit) {
    std::optional<size_t> length;
    if (auto cl = r.header("Content-Length")) {
      try {
        length = static_cast<size_t>(std::stoull(*cl));
      } catch (const std::exception&) {
        // A length that cannot be parsed counts as 0, so without chunking the body comes back
        // empty.
        length = 0;
      }
    }
    const bool chunked = headerHasToken(r, "Transfer-Encoding", "chunked");
    // With a length of 50 and a limit of 20, want is 20; with no length it is the limit itself.
    const size_t want = std::min(length.value_or(limit), limit);
    std::string body;
    for (;;) {
      if (chunked) {
        if (decodeChunks(body, limit)) {
          return body;
        }
      } else if (rbuf_.size() >= want) {
        return rbuf_.substr(0, want);
      }
      // An error is not passed on: what has arrived so far is the result.
      if (readMore(ctx)) {
        return chunked ? body : rbuf_.substr(0, std::min(rbuf_.size(), want));
      }
    }
  }

  // ---- messages ----

  Error send(const Context& ctx, MessageType type, std::string_view data) {
    // Held for the whole message, so a pong or a close from another thread cannot come between its
    // fragments.
    std::lock_guard w(writeMu_);
    if (Error e = failure()) {
      return e;
    }
    if (closeSent_) {
      return wsError(ErrorKind::Closed, "websocket: close already sent");
    }
    // At least 1, since a step of 0 would never advance offset.
    const size_t step = std::max<size_t>(o_.writeFragmentSize, 1);
    size_t offset = 0;
    bool first = true;
    // Runs at least once, so an empty message goes out as one final frame. With a fragment size of
    // 4, ten bytes go as 4, 4 and 2: the first carries the type, the others are continuations, and
    // only the last has fin set.
    do {
      const size_t n = std::min(step, data.size() - offset);
      const bool fin = offset + n == data.size();
      const auto op = first ? static_cast<uint8_t>(type) : static_cast<uint8_t>(kContinuation);
      std::string mask = randomBytes(4);
      if (mask.size() != 4) {
        return wsError(ErrorKind::Other, "websocket: no random bytes for the mask");
      }
      size_t written = 0;
      if (Error e = writeAll(ctx, writeWaiter_, encodeFrame(op, fin, data.substr(offset, n), mask), written)) {
        // Half a message on the wire cannot be taken back.
        if (!first || written > 0) {
          fail(e);
        }
        // If the context ended before a byte of the message went out, the connection stays usable.
        return e;
      }
      offset += n;
      first = false;
    } while (offset < data.size());
    return {};
  }

  // Reads frames until a message is whole, answering pings on the way. If ctx ends midway, rbuf_,
  // msg_ and inMessage_ keep what arrived, and the next call carries on from there.
  Result<WebSocketMessage> receive(const Context& ctx) {
    std::lock_guard r(readMu_);
    for (;;) {
      // Checked before each frame, so frames still buffered are not delivered once the connection
      // has failed.
      if (Error e = failure()) {
        return e;
      }
      auto f = readFrame(ctx);
      if (!f.ok()) {
        return f.error();
      }
      switch (f->opcode) {
        case kPing:
          // A pong carries the ping's payload back unchanged. This may wait behind a long send(),
          // which holds writeMu_.
          if (Error e = sendControl(ctx, kPong, f->payload)) {
            return e;
          }
          continue;
        case kPong: continue;
        case kClose: return peerClosed(ctx, f->payload);
        default: break;
      }
      if (auto done = addToMessage(*f)) {
        return std::move(*done);
      }
    }
  }

  // Sends the close frame unless one has gone out, then waits for the peer's. An answer that does
  // not come in time is not an error: the connection is closed all the same. A connection that had
  // already failed returns that failure.
  Error close(const Context& ctx, int code, std::string_view reason) {
    // NoStatus stands for a close frame without a payload, so it passes although it is not a code
    // to send.
    if (code != closecode::NoStatus && !sendableCloseCode(code)) {
      return Error(fmt::format("websocket: invalid close code {}", code));
    }
    // One time limit covers both sending the frame and waiting for the answer.
    auto waitCtx = withTimeout(ctx, closeWait);
    {
      std::lock_guard w(writeMu_);
      if (Error e = failure()) {
        return e;
      }
      if (!closeSent_) {
        if (Error e = sendCloseLocked(waitCtx.ctx, code, reason)) {
          fail(e);
          return e;
        }
      }
    }
    // A receive() running on another thread sees the answer itself.
    std::unique_lock r(readMu_, std::try_to_lock);
    if (r.owns_lock()) {
      // Messages and pings that arrive before the peer's close frame are dropped.
      while (!failure()) {
        auto f = readFrame(waitCtx.ctx);
        if (!f.ok() || f->opcode == kClose) {
          break;
        }
      }
    }
    // If a failure was recorded above, fail() keeps that one; otherwise later calls get this
    // error.
    fail(wsError(ErrorKind::Closed, "websocket: connection closed"));
    return {};
  }

 private:
  // ---- the socket ----

  // Sends all of `bytes`; `written` counts what went out.
  Error writeAll(const Context& ctx, const Waiter& w, std::string_view bytes, size_t& written) {
    // Tries to send first and waits only on CURLE_AGAIN. The lock is released before the wait, so
    // a reader can use the connection meanwhile.
    while (written < bytes.size()) {
      CURLcode rc = CURLE_OK;
      size_t n = 0;
      {
        std::lock_guard io(ioMu_);
        // Checked under ioMu_, because shutdown() resets raw_ under the same lock.
        if (closed_) {
          return failure();
        }
        rc = curl_easy_send(raw_.easy(), bytes.data() + written, bytes.size() - written, &n);
      }
      if (rc == CURLE_OK) {
        written += n;
        continue;
      }
      if (rc != CURLE_AGAIN) {
        return wsError(rc == CURLE_SEND_ERROR ? ErrorKind::Reset : ErrorKind::Other,
                       fmt::format("websocket: write: {}", curl_easy_strerror(rc)));
      }
      if (Error e = w.wait(ctx, sock_, CURL_WAIT_POLLOUT, closed_)) {
        return e;
      }
    }
    return {};
  }

  // Appends what the socket has to the read buffer, waiting for it.
  Error readMore(const Context& ctx) {
    std::array<char, kReadChunk> buf{};
    for (;;) {
      CURLcode rc = CURLE_OK;
      size_t n = 0;
      {
        std::lock_guard io(ioMu_);
        if (closed_) {
          return failure();
        }
        // Read before waiting: the TLS layer may hold decrypted bytes that a poll on the socket
        // would not show.
        rc = curl_easy_recv(raw_.easy(), buf.data(), buf.size(), &n);
      }
      if (rc == CURLE_OK && n > 0) {
        rbuf_.append(buf.data(), n);
        return {};
      }
      // No error and no bytes means the peer has ended the connection.
      if (rc == CURLE_OK) {
        return wsError(ErrorKind::Closed, "websocket: connection closed by the peer");
      }
      if (rc != CURLE_AGAIN) {
        return wsError(rc == CURLE_RECV_ERROR ? ErrorKind::Reset : ErrorKind::Other,
                       fmt::format("websocket: read: {}", curl_easy_strerror(rc)));
      }
      if (Error e = readWaiter_.wait(ctx, sock_, CURL_WAIT_POLLIN, closed_)) {
        return e;
      }
    }
  }

  // Chunked transfer coding from the read buffer into `body`; true when
  // the last chunk or `limit` was reached.
  bool decodeChunks(std::string& body, size_t limit) {
    for (;;) {
      // A chunk is its size in hex, CRLF, the data and CRLF. For a chunk holding "hello", eol is 1
      // and size is 5, so 1 + 2 + 5 + 2 = 10 bytes must be there before the chunk is taken.
      size_t eol = rbuf_.find("\r\n");
      if (eol == std::string::npos) {
        return rbuf_.size() > 64;  // no chunk-size line is that long
      }
      size_t size = 0;
      try {
        // std::stoul stops at the first character that is not a hex digit, so a chunk extension
        // after ';' is ignored.
        size = std::stoul(rbuf_.substr(0, eol), nullptr, 16);
      } catch (const std::exception&) {
        return true;
      }
      if (size == 0 || body.size() >= limit) {
        return true;
      }
      const size_t take = std::min(size, limit - body.size());
      // The chunk goes past the limit: only the bytes that still fit have to arrive, not the whole
      // chunk.
      if (take < size) {
        if (rbuf_.size() < eol + 2 + take) {
          return false;
        }
        body += rbuf_.substr(eol + 2, take);
        return true;
      }
      if (rbuf_.size() < eol + 2 + size + 2) {
        return false;
      }
      body += rbuf_.substr(eol + 2, size);
      rbuf_.erase(0, eol + 2 + size + 2);
    }
  }

  // ---- frames ----

  Error ensure(const Context& ctx, uint64_t n) {
    while (rbuf_.size() < n) {
      if (Error e = readMore(ctx)) {
        return e;
      }
    }
    return {};
  }

  // The next frame, checked before its payload is read. A context that
  // ends leaves the partial frame buffered for the next call.
  Result<Frame> readFrame(const Context& ctx) {
    if (Error e = ensure(ctx, 2)) {
      return ioFailure(e);
    }
    const auto b0 = static_cast<uint8_t>(rbuf_[0]);
    const auto b1 = static_cast<uint8_t>(rbuf_[1]);
    Frame f;
    f.fin = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0F;
    const uint8_t len7 = b1 & 0x7F;
    // Bytes 0x81 0x7E 0x01 0x00 start a final text frame: len7 is 126, head is 4 and len becomes
    // 0x0100, which is 256.
    const size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    if (Error e = ensure(ctx, head)) {
      return ioFailure(e);
    }
    uint64_t len = len7;
    if (len7 >= 126) {
      len = 0;
      for (size_t i = 2; i < head; ++i) {
        len = (len << 8) | static_cast<uint8_t>(rbuf_[i]);
      }
    }
    // Comes before the payload is awaited, so a frame beyond the limit is refused without
    // buffering it.
    if (auto v = checkHeader(b0, b1, f.opcode, len)) {
      return violate(ctx, *v);
    }
    if (Error e = ensure(ctx, head + len)) {
      return ioFailure(e);
    }
    f.payload = rbuf_.substr(head, static_cast<size_t>(len));
    // Bytes are removed only now that the whole frame is there; an earlier return leaves the
    // buffer at the start of the frame.
    rbuf_.erase(0, head + static_cast<size_t>(len));
    return f;
  }

  // The rules that need no payload; nullopt when the frame may be read. Control frames have a
  // fixed limit of 125 bytes, while data frames follow maxFrameSize.
  [[nodiscard]] std::optional<Violation> checkHeader(uint8_t b0, uint8_t b1, uint8_t op, uint64_t len) const {
    if ((b0 & 0x70) != 0) {
      return Violation{closecode::ProtocolError, "websocket: frame with reserved bits set"};
    }
    if ((b1 & 0x80) != 0) {
      return Violation{closecode::ProtocolError, "websocket: masked frame from the server"};
    }
    if (op >= 8) {
      if (op != kClose && op != kPing && op != kPong) {
        return Violation{closecode::ProtocolError, fmt::format("websocket: unknown opcode {}", op)};
      }
      if ((b0 & 0x80) == 0 || len > kMaxControlPayload) {
        return Violation{closecode::ProtocolError, "websocket: fragmented or long control frame"};
      }
      return std::nullopt;
    }
    if (op != kContinuation && op != kText && op != kBinary) {
      return Violation{closecode::ProtocolError, fmt::format("websocket: unknown opcode {}", op)};
    }
    if ((len >> 63) != 0 || len > static_cast<uint64_t>(o_.maxFrameSize)) {
      return Violation{closecode::MessageTooBig,
                       fmt::format("websocket: frame of {} bytes exceeds the limit of {}", len, o_.maxFrameSize)};
    }
    return std::nullopt;
  }

  // Adds a data frame to the message being received; the message once it
  // is whole.
  std::optional<Result<WebSocketMessage>> addToMessage(Frame& f) {
    // A continuation is valid only inside a message, and a text or binary frame only outside one.
    // violate() sets its own time limit, so these calls pass an empty context.
    if (f.opcode == kContinuation && !inMessage_) {
      return Result<WebSocketMessage>(
          violate({}, {closecode::ProtocolError, "websocket: continuation frame without a message"}));
    }
    if (f.opcode != kContinuation && inMessage_) {
      return Result<WebSocketMessage>(
          violate({}, {closecode::ProtocolError, "websocket: new message inside a fragmented one"}));
    }
    if (f.opcode != kContinuation) {
      inMessage_ = true;
      msg_ = WebSocketMessage{f.opcode == kText ? MessageType::Text : MessageType::Binary, {}};
    }
    // Tested before appending, so msg_ does not grow past the limit however many fragments arrive.
    if (msg_.data.size() + f.payload.size() > static_cast<uint64_t>(o_.maxMessageSize)) {
      return Result<WebSocketMessage>(
          violate({}, {closecode::MessageTooBig,
                       fmt::format("websocket: message exceeds the limit of {} bytes", o_.maxMessageSize)}));
    }
    msg_.data += f.payload;
    if (!f.fin) {
      return std::nullopt;
    }
    inMessage_ = false;
    // Checked on the whole message, because a character may be split between fragments: 0xC3 at
    // the end of one and 0xA9 at the start of the next form one valid character.
    if (msg_.type == MessageType::Text && !validUTF8(msg_.data)) {
      return Result<WebSocketMessage>(violate({}, {closecode::InvalidPayload, "websocket: text message is not UTF-8"}));
    }
    return Result<WebSocketMessage>(std::move(msg_));
  }

  // Checks the close frame's payload, answers if no close has been sent yet, and records the
  // CloseError as the connection's failure, so later calls see how it ended.
  Error peerClosed(const Context& ctx, const std::string& payload) {
    CloseError ce;
    // A payload is empty or starts with a two-byte code; an empty one leaves ce.code at its
    // default.
    if (payload.size() == 1) {
      return violate(ctx, {closecode::ProtocolError, "websocket: close frame of one byte"});
    }
    if (payload.size() >= 2) {
      // High byte first: 0x03 0xE8 gives 1000.
      ce.code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
      ce.reason = payload.substr(2);
      if (!sendableCloseCode(ce.code)) {
        return violate(ctx, {closecode::ProtocolError, fmt::format("websocket: invalid close code {}", ce.code)});
      }
      if (!validUTF8(ce.reason)) {
        return violate(ctx, {closecode::InvalidPayload, "websocket: close reason is not UTF-8"});
      }
    }
    std::string text = fmt::format("websocket: close {}", ce.code);
    if (!ce.reason.empty()) {
      text += ": " + quote(ce.reason);
    }
    Error e = Error::withPayload(ce, text);
    {
      // Does not wait for the writer: a send() stuck on a full socket would hold this up, and
      // fail() below ends it anyway.
      std::unique_lock w(writeMu_, std::try_to_lock);
      if (w.owns_lock() && !closeSent_) {
        auto short_ = withTimeout(ctx, kFailCloseWait);
        (void)sendCloseLocked(short_.ctx, ce.code == closecode::NoStatus ? closecode::NoStatus : ce.code, {});
      }
    }
    fail(e);
    return e;
  }

  // Nothing may follow a close frame, so after one the pong is dropped without an error and
  // receive() can go on to the peer's close.
  Error sendControl(const Context& ctx, uint8_t op, std::string_view payload) {
    std::lock_guard w(writeMu_);
    if (closeSent_) {
      return {};
    }
    return writeFrameLocked(ctx, op, payload);
  }

  // The caller holds writeMu_. With NoStatus the payload stays empty and the reason is not sent.
  Error sendCloseLocked(const Context& ctx, int code, std::string_view reason) {
    std::string payload;
    if (code != closecode::NoStatus) {
      payload.push_back(static_cast<char>(code >> 8));
      payload.push_back(static_cast<char>(code & 0xFF));
      payload += reason.substr(0, kMaxCloseReason);
    }
    // Set before writing, so even a failed attempt counts and no second close or data frame
    // follows.
    closeSent_ = true;
    return writeFrameLocked(ctx, kClose, payload);
  }

  // The caller holds writeMu_. A frame cut off midway would make the peer misread what follows, so
  // a partial write ends the connection; with nothing written the caller decides.
  Error writeFrameLocked(const Context& ctx, uint8_t op, std::string_view payload) {
    std::string mask = randomBytes(4);
    if (mask.size() != 4) {
      return wsError(ErrorKind::Other, "websocket: no random bytes for the mask");
    }
    size_t written = 0;
    Error e = writeAll(ctx, writeWaiter_, encodeFrame(op, true, payload, mask), written);
    if (e && written > 0) {
      fail(e);
    }
    return e;
  }

  // ---- failure ----

  // A read that did not complete: the context's end keeps the connection;
  // anything else ends it.
  Error ioFailure(const Error& e) {
    if (!e.isStop()) {
      fail(e);
    }
    return e;
  }

  // Tells the server why (briefly, when the writer is free) and ends the
  // connection.
  Error violate(const Context& ctx, const Violation& v) {
    Error e = wsError(v.code == closecode::MessageTooBig ? ErrorKind::BodyTooLarge : ErrorKind::Other, v.text);
    {
      std::unique_lock w(writeMu_, std::try_to_lock);
      if (w.owns_lock() && !closeSent_ && !closed_) {
        auto short_ = withTimeout(ctx, kFailCloseWait);
        (void)sendCloseLocked(short_.ctx, v.code, {});
      }
    }
    fail(e);
    return e;
  }

  // An empty Error means that no failure has been recorded.
  [[nodiscard]] Error failure() const {
    std::lock_guard s(stateMu_);
    return failure_;
  }

  // Records the first failure and closes the connection; waiting calls
  // on other threads wake and fail with it.
  void fail(const Error& e) {
    {
      // Recorded before shutdown() sets closed_, so a thread that finds the flag set by this call
      // also finds the reason.
      std::lock_guard s(stateMu_);
      if (!failure_) {
        failure_ = e;
      }
    }
    shutdown();
  }

  void shutdown() {
    // The order matters: closed_ is set first, so a woken waiter sees it and leaves; raw_ is reset
    // last, under ioMu_, when no libcurl call is running on it. exchange() lets only the first
    // caller do this.
    if (closed_.exchange(true)) {
      return;
    }
    if (readWaiter_.ok()) {
      readWaiter_.wake();
    }
    if (writeWaiter_.ok()) {
      writeWaiter_.wake();
    }
    std::lock_guard io(ioMu_);
    raw_.reset();
  }

  RawConnection raw_;
  WebSocketOptions o_;
  // A copy, so that waiting need not touch raw_, which is guarded by ioMu_ once the connection is
  // shared.
  curl_socket_t sock_;
  // One waiter for each direction, because a reader and a writer can wait at the same time on
  // different threads.
  Waiter readWaiter_;
  Waiter writeWaiter_;
  std::atomic<bool> closed_{false};
  std::mutex ioMu_;     // one libcurl call at a time on the connection
  std::mutex writeMu_;  // one frame writer at a time
  std::mutex readMu_;   // one reader at a time; guards what follows
  // Bytes read but not yet used; after the handshake it starts at a frame boundary.
  std::string rbuf_;
  // True between the first and the final frame of a message, while msg_ holds the part joined so
  // far.
  bool inMessage_ = false;
  WebSocketMessage msg_;
  bool closeSent_ = false;  // guarded by writeMu_
  mutable std::mutex stateMu_;
  // Empty until the first failure and not changed after it; guarded by stateMu_.
  Error failure_;
};

}  // namespace detail

WebSocket::WebSocket(std::unique_ptr<detail::WSConn> c) : c_(std::move(c)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
// A moved-from WebSocket has no connection, so send(), receive() and close() must not be called on
// it.
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

Error WebSocket::send(const Context& ctx, MessageType type, std::string_view data) { return c_->send(ctx, type, data); }

Result<WebSocketMessage> WebSocket::receive(const Context& ctx) { return c_->receive(ctx); }

Error WebSocket::close(const Context& ctx, int code, std::string_view reason) { return c_->close(ctx, code, reason); }

// Checks the input before it touches the network, then connects and upgrades. Once conn exists it
// owns the connection, so each early return also closes it.
Result<WebSocket> dialWebSocket(const Context& ctx, const Client& client, const WebSocketRequest& req) {
  auto target = detail::parseWSTarget(req.url);
  if (!target.ok()) {
    TransportError te;
    te.kind = ErrorKind::BadURL;
    return Error::withPayload(te, fmt::format("parse \"{}\": {}", req.url, target.error().text()));
  }
  // In HTTP a line break ends a header and the first colon ends its name, so either in the wrong
  // place would change the headers the server reads.
  bool badHeader = detail::badHeaderText(req.cookie);
  for (const auto& h : req.headers) {
    badHeader = badHeader || detail::badHeaderText(h.name) || detail::badHeaderText(h.value) ||
                h.name.find(':') != std::string::npos || h.name.empty();
  }
  if (badHeader) {
    return Error("websocket: header with a line break, a NUL or a bad name");
  }
  // One limit for connecting, the upgrade request and its answer together; it does not bound the
  // open WebSocket afterwards.
  auto hs = withTimeout(ctx, req.options.handshakeTimeout);
  // The handshake limit passing is a time-out, the caller's context ending
  // is the caller's.
  auto limitError = [&](const Error& e) -> Error {
    // While the caller's context is still running, a stop can only come from hs and becomes
    // Timeout; if the caller cancelled, its own error is returned.
    if (e.isStop() && !ctx.done()) {
      return detail::wsError(ErrorKind::Timeout, fmt::format("websocket: handshake not completed within {}",
                                                             durationText(req.options.handshakeTimeout)));
    }
    return e;
  };
  auto raw = detail::connectOnly(hs.ctx, client, target->connectURL, "dial");
  if (!raw.ok()) {
    return limitError(raw.error());
  }
  auto conn = std::make_unique<detail::WSConn>(std::move(*raw), req.options);
  if (!conn->ready()) {
    return Error("websocket: failed to set up the connection");
  }
  const std::string nonce = detail::randomBytes(16);
  if (nonce.size() != 16) {
    return Error("websocket: no random bytes for the key");
  }
  // The 16 bytes become 24 characters; upgradeProblem() gets the same key to check the answer.
  const std::string key = base64Encode(nonce);
  if (Error e = conn->writeRequest(hs.ctx, detail::upgradeRequest(*target, req, key))) {
    return limitError(e);
  }
  // A frame sent right behind the 101 answer stays in the connection's buffer for the first
  // receive().
  auto head = conn->readHead(hs.ctx);
  if (!head.ok()) {
    return limitError(head.error());
  }
  auto resp = detail::parseUpgradeAnswer(*head, req.url);
  if (!resp.ok()) {
    return resp.error();
  }
  if (resp->status != 101) {
    // Read within the remaining handshake time and up to maxPeerText bytes; running out of time
    // only shortens the text.
    resp->body = conn->readBody(hs.ctx, *resp, maxPeerText);
    return detail::badHandshake(std::move(*resp), {});
  }
  if (std::string problem = detail::upgradeProblem(*resp, key); !problem.empty()) {
    return detail::badHandshake(std::move(*resp), problem);
  }
  return WebSocket(std::move(conn));
}

}  // namespace kryvane::http
