// Where TLS server certificates are verified against by default. Linux:
// OpenSSL's default paths are the system's store. Windows: those paths point
// into the installation directory, so the TLS client also takes the roots
// of the Windows certificate store (libcurl's CURLSSLOPT_NATIVE_CA).
#pragma once

namespace kryvane::platform {

#ifdef _WIN32
inline constexpr bool tlsUsesSystemCertificateStore = true;
#else
inline constexpr bool tlsUsesSystemCertificateStore = false;
#endif

}  // namespace kryvane::platform
