#include "http/transfer.h"

#include <algorithm>
#include <string_view>

#include "platform/memory.h"

namespace kryvane::http::detail {

namespace {

// A body buffer grows from this size by doubling, up to the announced
// length: memory follows the bytes that arrived, never a header's claim.
constexpr size_t kFirstReserve = size_t{64} << 10;
constexpr size_t kLargeBody = size_t{8} << 20;
constexpr size_t kMaxReasonBytes = 128;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

// Makes room for `n` more bytes: doubling from a small start, never beyond
// the announced length while it holds, so a large file is held once with no
// slack and a false claim costs nothing.
void growBody(Transfer& t, size_t n) {
  const size_t need = t.body.size() + n;
  if (need <= t.body.capacity()) {
    return;
  }
  size_t want = std::max({need, t.body.capacity() * 2, kFirstReserve});
  if (t.announced >= 0 && static_cast<uint64_t>(t.announced) >= need) {
    want = std::min(want, static_cast<size_t>(t.announced));
  }
  want = std::min(want, static_cast<size_t>(t.bodyLimit));
  // A fresh string gets exactly the capacity asked for (reserve on a full
  // one may round up to twice the old capacity).
  std::string grown;
  grown.reserve(want);
  if (want >= kLargeBody) {
    platform::adviseLargeBuffer(grown.data(), grown.capacity());
  }
  grown.append(t.body);
  t.body.swap(grown);
}

// At the body's first bytes: a length announced beyond the limit ends the
// transfer before anything is taken, and the answer's status decides where
// the body goes. False ends the transfer.
bool startBody(Transfer& t) {
  t.bodyStarted = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.announced = length;
  if (length > t.bodyLimit && !t.truncateBody) {
    t.tooLarge = true;
    return false;
  }
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.toSink = t.sink != nullptr && *t.sink && status >= 200 && status <= 299;
  return true;
}

// Hands `piece` on; false when the sink refused it.
bool take(Transfer& t, std::string_view piece) {
  if (t.toSink) {
    t.sinkError = (*t.sink)(piece);
    if (t.sinkError) {
      return false;
    }
  } else {
    growBody(t, piece.size());
    t.body.append(piece);
  }
  t.received += static_cast<int64_t>(piece.size());
  return true;
}

// The reason phrase of an HTTP/1.x status line ("HTTP/1.1 404 Not Found"),
// printable ASCII only and bounded; "" when there is none.
std::string reasonPhrase(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  size_t sp2 = line.find(' ', sp + 1);
  if (sp2 == std::string_view::npos) return {};
  std::string_view r = trim(line.substr(sp2 + 1));
  std::string out;
  for (char c : r.substr(0, kMaxReasonBytes)) out += c >= 0x20 && c < 0x7f ? c : '?';
  return out;
}

}  // namespace

size_t writeBody(char* ptr, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * nmemb;
  t->lastByte = Clock::now();
  if (!t->bodyStarted && !startBody(*t)) {
    return 0;  // ends the transfer with a write error
  }
  if (static_cast<uint64_t>(t->received) + n > static_cast<uint64_t>(t->bodyLimit)) {
    if (!t->truncateBody) {
      t->tooLarge = true;
      return 0;
    }
    // What fits is kept; the rest is never read.
    const auto fits = static_cast<size_t>(t->bodyLimit - t->received);
    (void)take(*t, {ptr, fits});
    t->truncated = !t->sinkError;
    return 0;
  }
  return take(*t, {ptr, n}) ? n : 0;
}

size_t writeHeader(char* ptr, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * nmemb;
  t->lastByte = Clock::now();
  std::string_view line(ptr, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response block (after 1xx answers, a redirect or a proxy's
    // CONNECT answer).
    t->headers.clear();
    t->headerBytes = 0;
    t->headersSeen = true;
    t->bodyStarted = false;
    t->reason = reasonPhrase(line);
    return n;
  }
  t->headerBytes += n;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->headersTooLarge = true;
    return 0;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return n;
}

}  // namespace kryvane::http::detail
