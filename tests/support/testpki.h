// Certificates for TLS tests, made in memory with OpenSSL: a CA and server
// certificates for chosen names, addresses and validity periods.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kryvane::testsupport {

struct CertSpec {
  std::string commonName = "test server";
  std::vector<std::string> dnsNames;     // subjectAltName DNS entries
  std::vector<std::string> ipAddresses;  // subjectAltName IP entries
  long notBeforeSeconds = -3600;         // relative to now
  long notAfterSeconds = 86400;
};

struct IssuedCert {
  std::string certPEM;
  std::string keyPEM;
};

class TestCA {
 public:
  explicit TestCA(const std::string& commonName);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  [[nodiscard]] const std::string& certPEM() const;
  [[nodiscard]] IssuedCert issue(const CertSpec& spec) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server certificate for localhost and 127.0.0.1.
CertSpec localhostSpec();

}  // namespace kryvane::testsupport
