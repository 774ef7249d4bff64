/*
 * Gives each failure kind a fixed name and reads the kind back from an Error through its
 * TransportError payload.
 */
#include "http/errors.h"

namespace kryvane::http {

// The switch has no default, so compilers can warn when a new enumerator lacks a name; the final
// return covers values outside the enumeration.
std::string_view kindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::Other: return "other";
    case ErrorKind::BadURL: return "bad-url";
    case ErrorKind::NoSuchHost: return "no-such-host";
    case ErrorKind::ResolveFailed: return "resolve-failed";
    case ErrorKind::Refused: return "refused";
    case ErrorKind::Unreachable: return "unreachable";
    case ErrorKind::Reset: return "reset";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::CertUnknownAuthority: return "cert-unknown-authority";
    case ErrorKind::CertWrongHost: return "cert-wrong-host";
    case ErrorKind::CertExpired: return "cert-expired";
    case ErrorKind::CertOther: return "cert-other";
    case ErrorKind::NotTLS: return "not-tls";
    case ErrorKind::TLSOther: return "tls-other";
    case ErrorKind::TooManyRedirects: return "too-many-redirects";
    case ErrorKind::BodyTooLarge: return "body-too-large";
    case ErrorKind::Canceled: return "canceled";
  }
  return "other";
}

// An error without the payload also yields Other, so that result alone does not prove a transport
// failure.
ErrorKind errorKind(const Error& err) {
  const auto* te = err.as<TransportError>();
  return te != nullptr ? te->kind : ErrorKind::Other;
}

}  // namespace kryvane::http
