/*
 * Turns PEM text into OpenSSL certificates for two uses: the caller's trust roots, kept as owned
 * X509 objects, and a finished transfer's chain, reduced to subject name, issuer name and expiry.
 * Both paths read through a memory BIO and skip what does not parse, so the result can be empty
 * without an error. Both clear OpenSSL's error queue after their parsing loop.
 */
#include "http/certs.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <chrono>
#include <ctime>
#include <string_view>

namespace kryvane::http::detail {

namespace {

std::string commonName(const X509_NAME* name) {
  // The search starts before entry 0, so a name with several common names yields the first.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) {
    return {};
  }
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::chrono::system_clock::time_point notAfterOf(const X509* x) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) != 1) {
    return {};
  }
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 0 is January 2025. The
  // fields are in GMT, so no time zone conversion is needed.
  sys_days day = year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                                std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  return day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

}  // namespace

std::vector<X509Ptr> parseRoots(const std::string& pem) {
  std::vector<X509Ptr> out;
  // Read block by block so that one bad block does not hide the others.
  static constexpr std::string_view begin = "-----BEGIN";
  size_t pos = 0;
  while ((pos = pem.find(begin, pos)) != std::string::npos) {
    // Searching past the current marker keeps it from finding itself; the last block runs to the
    // end of the text.
    size_t next = pem.find(begin, pos + begin.size());
    std::string block = pem.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio != nullptr) {
      X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (x != nullptr) {
        out.emplace_back(x);
      }
      BIO_free(bio);
    }
    pos = next == std::string::npos ? pem.size() : next;
  }
  // A failed parse leaves entries in this thread's queue, which a later TLS call could take for
  // its own failure.
  ERR_clear_error();
  return out;
}

std::vector<PeerCertificate> peerCertificates(CURL* easy) {
  std::vector<PeerCertificate> out;
  curl_certinfo* ci = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &ci) != CURLE_OK || ci == nullptr) {
    return out;
  }
  // The list belongs to the easy handle, so nothing here frees it.
  for (int i = 0; i < ci->num_of_certs; ++i) {
    for (curl_slist* l = ci->certinfo[i]; l != nullptr; l = l->next) {
      std::string_view line = l->data;
      if (line.rfind("Cert:", 0) != 0) {
        continue;
      }
      line.remove_prefix(5);
      BIO* bio = BIO_new_mem_buf(line.data(), static_cast<int>(line.size()));
      X509Ptr x(bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr);
      BIO_free(bio);
      if (x) {
        out.push_back(PeerCertificate{commonName(X509_get_subject_name(x.get())),
                                      commonName(X509_get_issuer_name(x.get())), notAfterOf(x.get())});
      }
    }
  }
  ERR_clear_error();
  return out;
}

}  // namespace kryvane::http::detail
