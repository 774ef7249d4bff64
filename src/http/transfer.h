// What one transfer receives, and the libcurl callbacks that fill it: the
// answer's headers (bounded) and its body, collected within the request's
// limit or handed piece by piece to the caller's sink. Internal to src/http.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace kryvane::http::detail {

struct ClientState;

// All response headers of one answer together.
inline constexpr size_t kMaxHeaderBytes = size_t{256} << 10;

// Filled by libcurl's callbacks on the thread that drives the transfer.
struct Transfer {
  ClientState* st = nullptr;
  CURL* easy = nullptr;
  int64_t bodyLimit = 0;
  bool truncateBody = false;
  // Takes the body of a 2xx answer instead of `body` (Request::bodySink).
  const BodySink* sink = nullptr;
  int64_t announced = -1;  // Content-Length, once the body starts
  bool bodyStarted = false;
  bool toSink = false;   // this answer's body goes to the sink
  int64_t received = 0;  // body bytes taken so far
  std::string body;
  std::vector<Header> headers;
  size_t headerBytes = 0;
  bool headersSeen = false;
  bool tooLarge = false;
  bool truncated = false;  // cut at the limit on purpose: not a failure
  bool headersTooLarge = false;
  Error sinkError;  // the sink refused a piece: the transfer ended there
  std::string reason;
  Clock::time_point lastByte{};
  std::optional<Clock::time_point> handshakeStarted;
};

// CURLOPT_WRITEFUNCTION and CURLOPT_HEADERFUNCTION with a Transfer as their data.
size_t writeBody(char* ptr, size_t size, size_t nmemb, void* userp);
size_t writeHeader(char* ptr, size_t size, size_t nmemb, void* userp);

}  // namespace kryvane::http::detail
