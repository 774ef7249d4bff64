// TLS certificates as the client uses them: the caller's trusted roots
// parsed from PEM, and the chain a server presented, read from libcurl's
// certificate information. Internal to src/http.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "http/client.h"

namespace kryvane::http::detail {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Every certificate among the PEM blocks of `pem`; blocks that do not parse
// are skipped.
std::vector<X509Ptr> parseRoots(const std::string& pem);

// The certificates libcurl gathered during the handshake (CURLOPT_CERTINFO
// hands each one over as PEM text in its "Cert:" line).
std::vector<PeerCertificate> peerCertificates(CURL* easy);

}  // namespace kryvane::http::detail
