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

# The master certificate: the given one, or the development CA made in the
# build tree (see mastercert.cmake).
set(KRYVANE_DEV_PKI_DIR "${CMAKE_BINARY_DIR}/dev-pki" CACHE INTERNAL "")
set(KRYVANE_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
include(${CMAKE_CURRENT_LIST_DIR}/mastercert.cmake)
kryvane_choose_master_cert()
file(READ "${KRYVANE_MASTER_CERT_FILE}" KRYVANE_MASTER_CERT_PEM)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KRYVANE_MASTER_CERT_FILE}")

# The source file is written at every build by buildinfo-gen.cmake, which
# reads git's HEAD then; it is only rewritten when its text changes.
set(KRYVANE_BUILD_DATE_TEXT "${_build_date}")
set(_params "${CMAKE_BINARY_DIR}/generated/buildinfo-params.cmake")
file(WRITE "${_params}.in" "")
foreach(_v KRYVANE_VERSION KRYVANE_BUILD_DATE_TEXT KRYVANE_GIT_HASH KRYVANE_VARIANT KRYVANE_STAGE
    KRYVANE_REPO_HOST KRYVANE_MASTER_CERT_PEM)
  file(APPEND "${_params}.in" "set(${_v} [==[${${_v}}]==])\n")
endforeach()
configure_file("${_params}.in" "${_params}" COPYONLY)
set(_out "${CMAKE_BINARY_DIR}/generated/buildinfo.cpp")
add_custom_target(kryvane_buildinfo_gen
  COMMAND ${CMAKE_COMMAND} -DPARAMS=${_params} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${_out}
          -P ${CMAKE_SOURCE_DIR}/cmake/buildinfo-gen.cmake
  BYPRODUCTS ${_out}
  COMMENT "Build information")
add_library(kryvane_buildinfo STATIC ${_out})
add_dependencies(kryvane_buildinfo kryvane_buildinfo_gen)
target_include_directories(kryvane_buildinfo PUBLIC ${CMAKE_SOURCE_DIR}/cmake/include)
