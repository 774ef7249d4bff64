# Precompiled headers: the standard library and the large third-party
# headers (JSON, GoogleTest) that most files include are parsed once per
# build instead of once per file (about a third of a file's compile time).
# Three are made: for libraries (-fPIC), for programs (-fPIE) and for test
# programs (with GoogleTest), as GCC uses a precompiled header only with the
# code model and the macros it was made with; every project target reuses
# one. Off under Clang (the fuzz build), which wants the same macros on
# every command line, and for clang-tidy's compile database
# (KRYVANE_PCH=OFF).
option(KRYVANE_PCH "Precompile the common headers" ON)

set(_kryvane_pch_common
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <thread> <vector> <nlohmann/json.hpp>)
# Not fmt: its headers read a macro (FMT_SHARED, FMT_HEADER_ONLY) that only
# the targets linking it define, and GCC drops a precompiled header made
# under other macros.

if(WIN32)
  # Windows 10's API with the wide-character names, for every file: the
  # MinGW headers the standard library pulls in read these macros, and a
  # precompiled header serves only files compiled with the same ones.
  add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE)
endif()

# Only for unoptimised builds (CI's): GCC 12 optimising through a
# precompiled header reports false overflows inside std::string
# (-Wstringop-overflow, -Warray-bounds) that the same file compiled without
# one does not.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _kryvane_build_type)
if(KRYVANE_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND _kryvane_build_type MATCHES "^(|DEBUG)$")
  set(KRYVANE_PCH_ACTIVE ON)
  # A header made with -pthread (_REENTRANT) serves only files compiled with
  # it: every file is (the program is threaded throughout).
  add_compile_options(-pthread)
  set(_pch_src ${CMAKE_BINARY_DIR}/kryvane_pch.cpp)
  file(WRITE ${_pch_src}.in "// The precompiled headers' own translation unit.\n")
  configure_file(${_pch_src}.in ${_pch_src} COPYONLY)

  add_library(kryvane_pch_lib STATIC EXCLUDE_FROM_ALL ${_pch_src})
  target_link_libraries(kryvane_pch_lib PRIVATE nlohmann_json::nlohmann_json)
  kryvane_warnings(kryvane_pch_lib)
  target_precompile_headers(kryvane_pch_lib PRIVATE ${_kryvane_pch_common})

  file(WRITE ${_pch_src}.main.in "int main() { return 0; }\n")
  configure_file(${_pch_src}.main.in ${_pch_src}.main.cpp COPYONLY)
  add_executable(kryvane_pch_exe EXCLUDE_FROM_ALL ${_pch_src}.main.cpp)
  target_link_libraries(kryvane_pch_exe PRIVATE nlohmann_json::nlohmann_json)
  kryvane_warnings(kryvane_pch_exe)
  target_precompile_headers(kryvane_pch_exe PRIVATE ${_kryvane_pch_common})

  if(KRYVANE_TESTS)
    # GoogleTest's headers read its own macros: only for the test programs.
    add_executable(kryvane_pch_test EXCLUDE_FROM_ALL ${_pch_src}.main.cpp)
    target_link_libraries(kryvane_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gmock GTest::gtest_main)
    kryvane_warnings(kryvane_pch_test)
    target_precompile_headers(kryvane_pch_test PRIVATE ${_kryvane_pch_common} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# Gives every C++ target defined under the directory, and its
# subdirectories, the precompiled header of its kind.
function(kryvane_precompile_all dir)
  if(NOT KRYVANE_PCH_ACTIVE)
    return()
  endif()
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    if(target MATCHES "^kryvane_pch_")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources MATCHES "\\.cpp(;|$)")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND links MATCHES "GTest::gtest_main" AND TARGET kryvane_pch_test)
      target_precompile_headers(${target} REUSE_FROM kryvane_pch_test)
    elseif(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM kryvane_pch_exe)
    elseif(type MATCHES "^(STATIC|SHARED|OBJECT|MODULE)_LIBRARY$")
      target_precompile_headers(${target} REUSE_FROM kryvane_pch_lib)
    endif()
  endforeach()
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kryvane_precompile_all(${subdir})
  endforeach()
endfunction()
