// The classes of transport failures, so that callers can tell them apart
// without reading texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kryvane::http {

enum class ErrorKind {
  Other,
  BadURL,                // the URL cannot be used
  NoSuchHost,            // the name does not exist
  ResolveFailed,         // the resolver could not answer
  Refused,               // connection refused
  Unreachable,           // host or network unreachable
  Reset,                 // connection reset by the peer
  Closed,                // the peer closed the connection early (no or a truncated answer)
  Timeout,               // any time limit
  CertUnknownAuthority,  // the chain does not reach a trusted root
  CertWrongHost,         // the certificate is for another host
  CertExpired,           // outside its validity period
  CertOther,             // any other certificate failure
  NotTLS,                // the peer does not speak TLS
  TLSOther,              // any other TLS handshake failure
  TooManyRedirects,
  BodyTooLarge,  // the answer (body or headers) exceeds the request's limit
  Canceled,      // the request's context ended
};

std::string_view kindName(ErrorKind k);

// The payload of a transport failure's Error.
struct TransportError {
  ErrorKind kind = ErrorKind::Other;
  int curlCode = 0;
  long osErrno = 0;
  long verifyResult = 0;  // OpenSSL's X509 verification result
  // The answer's headers had arrived: the failure happened while its body
  // was being read.
  bool inBody = false;
  // With inBody: the status of the answer whose body failed.
  int status = 0;
};

// The kind of a transport failure in `err`'s chain; nullopt-like Other when
// the chain has no TransportError.
ErrorKind errorKind(const Error& err);

}  // namespace kryvane::http
