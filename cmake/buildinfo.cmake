# Build settings, fixed at build time and generated into one translation unit
# (target kryvane_buildinfo). Only the app module links it.
set(KRYVANE_VERSION "0.1.0" CACHE STRING "Release version of the program (semantic version)")
set(KRYVANE_BUILD_DATE "" CACHE STRING "Build time text; empty means the clock at configure time")
set(KRYVANE_GIT_HASH "" CACHE STRING "Source revision; empty means git's HEAD")
set(KRYVANE_VARIANT "mingw64" CACHE STRING "Build variant (folder of the controller on the repository host)")
set(KRYVANE_STAGE "" CACHE STRING "Release stage")
set(KRYVANE_REPO_HOST "repo.kryvane.net" CACHE STRING "Repository host name (host or host:port)")
set(KRYVANE_MASTER_CERT "" CACHE FILEPATH "Master certificate PEM; empty means the development CA in the build tree")

set(_build_date "${KRYVANE_BUILD_DATE}")
if(_build_date STREQUAL "")
  string(TIMESTAMP _build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()

set(_git_hash "${KRYVANE_GIT_HASH}")
if(_git_hash STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE _git_hash OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET RESULT_VARIABLE _git_rc)
    if(NOT _git_rc EQUAL 0)
      set(_git_hash "")
    endif()
  endif()
  if(_git_hash STREQUAL "")
    set(_git_hash "unknown")
  endif()
endif()

# The master certificate. A development build makes a development PKI in the
# build tree once and embeds its master CA.
set(_master_cert "${KRYVANE_MASTER_CERT}")
set(KRYVANE_DEV_PKI_DIR "${CMAKE_BINARY_DIR}/dev-pki" CACHE INTERNAL "")
if(_master_cert STREQUAL "" AND EXISTS "${CMAKE_SOURCE_DIR}/scripts/dev-pki")
  if(NOT EXISTS "${KRYVANE_DEV_PKI_DIR}/master.pem")
    execute_process(COMMAND "${CMAKE_SOURCE_DIR}/scripts/dev-pki" "${KRYVANE_DEV_PKI_DIR}"
      RESULT_VARIABLE _pki_rc OUTPUT_QUIET)
    if(NOT _pki_rc EQUAL 0)
      message(FATAL_ERROR "scripts/dev-pki failed (${_pki_rc})")
    endif()
  endif()
  set(_master_cert "${KRYVANE_DEV_PKI_DIR}/master.pem")
endif()
set(KRYVANE_MASTER_CERT_PEM "")
if(NOT _master_cert STREQUAL "")
  file(READ "${_master_cert}" KRYVANE_MASTER_CERT_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_master_cert}")
endif()

set(KRYVANE_BUILD_DATE_TEXT "${_build_date}")
set(KRYVANE_GIT_HASH_TEXT "${_git_hash}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/buildinfo.cpp.in ${CMAKE_BINARY_DIR}/generated/buildinfo.cpp @ONLY)
add_library(kryvane_buildinfo STATIC ${CMAKE_BINARY_DIR}/generated/buildinfo.cpp)
target_include_directories(kryvane_buildinfo PUBLIC ${CMAKE_SOURCE_DIR}/cmake/include)
