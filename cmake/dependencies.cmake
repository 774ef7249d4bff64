find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
if(KRYVANE_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KRYVANE_BENCH AND NOT WIN32)
  find_package(benchmark REQUIRED)
endif()

if(WIN32)
  # The header-only libraries come from the dependency prefix, which links
  # Debian's copies in /usr/include (the rest of /usr/include is Linux's).
  add_library(fmt::fmt INTERFACE IMPORTED)
  target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  # cpp-httplib as its single header (Debian builds it as a Linux library).
  add_library(kryvane_cpphttplib INTERFACE)
  target_include_directories(kryvane_cpphttplib SYSTEM INTERFACE ${KRYVANE_WINDOWS_DEPS}/include/httplib-single)
  target_compile_definitions(kryvane_cpphttplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(kryvane_cpphttplib INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)
  foreach(_t fmt::fmt nlohmann_json::nlohmann_json)
    target_include_directories(${_t} SYSTEM INTERFACE ${KRYVANE_WINDOWS_DEPS}/include)
  endforeach()
else()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(kryvane_cpphttplib INTERFACE)
  target_link_libraries(kryvane_cpphttplib INTERFACE PkgConfig::CPPHTTPLIB)
endif()

# toml++ is used header-only with exceptions off (Debian's shared build has them on).
add_library(kryvane_tomlplusplus INTERFACE)
target_compile_definitions(kryvane_tomlplusplus INTERFACE TOML_EXCEPTIONS=0 TOML_HEADER_ONLY=1)
if(WIN32)
  target_include_directories(kryvane_tomlplusplus SYSTEM INTERFACE ${KRYVANE_WINDOWS_DEPS}/include)
endif()

# libbacktrace, GCC's symbolizer (libgcc-dev ships it with GCC itself):
# stack traces name their frames from the symbol table and the debug
# information, which backtrace_symbols' dynamic symbols lack. Its two
# headers are copied into the build tree on their own, since the folder
# they sit in holds the compiler's own headers as well, which clang must
# not see.
if(NOT WIN32)
  find_program(KRYVANE_GCC NAMES gcc gcc-12 REQUIRED)
  execute_process(COMMAND ${KRYVANE_GCC} -print-file-name=libbacktrace.a
    OUTPUT_VARIABLE _bt_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${KRYVANE_GCC} -print-file-name=include
    OUTPUT_VARIABLE _bt_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_bt_lib}" OR NOT EXISTS "${_bt_lib}" OR NOT EXISTS "${_bt_include}/backtrace.h")
    message(FATAL_ERROR "libbacktrace not found beside ${KRYVANE_GCC} (package libgcc-12-dev)")
  endif()
  set(_bt_headers "${CMAKE_BINARY_DIR}/generated/backtrace")
  file(COPY "${_bt_include}/backtrace.h" "${_bt_include}/backtrace-supported.h" DESTINATION "${_bt_headers}")
  add_library(kryvane_backtrace STATIC IMPORTED)
  set_target_properties(kryvane_backtrace PROPERTIES IMPORTED_LOCATION "${_bt_lib}")
  target_include_directories(kryvane_backtrace SYSTEM INTERFACE "${_bt_headers}")
endif()
