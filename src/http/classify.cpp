/*
 * Maps a failed transfer to one ErrorKind, keeping the raw libcurl, system and verification codes
 * beside it. The libcurl code picks the branch; where it is too coarse, the system error number,
 * the verification result or the error text decides. driveError calls this after it has dealt with
 * cancellation, time limits and body errors, and fills in inBody and status itself.
 */
#include "http/classify.h"

#include <openssl/x509_vfy.h>

#include <system_error>

#include "platform/net.h"

namespace kryvane::http::detail {

TransportError classify(const Context& ctx, CURL* easy, CURLcode rc, const std::string& detailText,
                        const std::string& host) {
  TransportError te;
  te.curlCode = static_cast<int>(rc);
  // Starting from 0 means that a value libcurl cannot supply reads as no system error, and
  // likewise as X509_V_OK below.
  long osErr = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  te.osErrno = osErr;
  long verify = 0;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  te.verifyResult = verify;
  // Socket error numbers differ between systems (a refused connection is 111 on Linux, 10061 on
  // Windows), so they are compared by meaning.
  auto osErrorIs = [&](std::errc e) { return platform::isSocketError(osErr, e); };
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: te.kind = ErrorKind::BadURL; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: {
      // libcurl does not say why; ask the resolver once more.
      auto r = platform::lookupHost(ctx, host);
      const auto* le = r.ok() ? nullptr : r.error().as<platform::LookupError>();
      // Only a definite not-found answer gives NoSuchHost. If the second look-up succeeds or fails
      // in another way, the kind is ResolveFailed.
      te.kind = le != nullptr && le->notFound ? ErrorKind::NoSuchHost : ErrorKind::ResolveFailed;
      break;
    }
    case CURLE_COULDNT_CONNECT:
      // A system error outside these tests leaves the kind that TransportError starts with.
      if (osErrorIs(std::errc::connection_refused)) {
        te.kind = ErrorKind::Refused;
      } else if (osErrorIs(std::errc::host_unreachable) || osErrorIs(std::errc::network_unreachable)) {
        te.kind = ErrorKind::Unreachable;
      } else if (osErrorIs(std::errc::timed_out)) {
        te.kind = ErrorKind::Timeout;
      }
      break;
    case CURLE_OPERATION_TIMEDOUT: te.kind = ErrorKind::Timeout; break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      te.kind = osErrorIs(std::errc::connection_reset) || osErrorIs(std::errc::broken_pipe) ? ErrorKind::Reset
                                                                                            : ErrorKind::Closed;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      te.kind = osErrorIs(std::errc::connection_reset) ? ErrorKind::Reset : ErrorKind::Closed;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      // libcurl checks the host name itself, after a chain that verified.
      if (detailText.find("subject name") != std::string::npos ||
          detailText.find("does not match") != std::string::npos) {
        te.kind = ErrorKind::CertWrongHost;
        break;
      }
      switch (verify) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: te.kind = ErrorKind::CertWrongHost; break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: te.kind = ErrorKind::CertUnknownAuthority; break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        // A certificate whose validity has not begun shares the kind of an expired one.
        case X509_V_ERR_CERT_NOT_YET_VALID: te.kind = ErrorKind::CertExpired; break;
        default: te.kind = ErrorKind::CertOther;
      }
      break;
    case CURLE_SSL_CONNECT_ERROR:
      // OpenSSL gives this text when the peer's first bytes are not a TLS record, as from a plain
      // HTTP port.
      te.kind = detailText.find("wrong version number") != std::string::npos ? ErrorKind::NotTLS : ErrorKind::TLSOther;
      break;
    case CURLE_TOO_MANY_REDIRECTS: te.kind = ErrorKind::TooManyRedirects; break;
    default: te.kind = ErrorKind::Other;
  }
  return te;
}

}  // namespace kryvane::http::detail
