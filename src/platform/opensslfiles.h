// Names of the OpenSSL files installed beside the program: the command-line
// tool and the FIPS provider module (below the installation directory).
#pragma once

#include <array>
#include <string_view>

namespace kryvane::platform {

#ifdef _WIN32
inline constexpr std::string_view opensslToolName = "openssl.exe";
inline constexpr std::array<std::string_view, 3> fipsModulePath = {"lib64", "ossl-modules", "fips.dll"};
#else
inline constexpr std::string_view opensslToolName = "openssl";
inline constexpr std::array<std::string_view, 3> fipsModulePath = {"lib64", "ossl-modules", "fips.so"};
#endif

}  // namespace kryvane::platform
