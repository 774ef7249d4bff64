# The real OpenSSL FIPS provider module (fips.so) for the tests that run FIPS
# mode. scripts/build-fips-module builds it once per version into a cache
# (scripts/install-deps calls it); KRYVANE_FIPS_MODULE_DIR names the folder
# that holds fips.so, and when left empty the newest complete build in that
# cache is used. Shell scripts get the same folder from
# `scripts/build-fips-module --print`.
set(KRYVANE_FIPS_MODULE_DIR "" CACHE PATH
  "Folder holding the FIPS provider module fips.so (empty: the newest build in scripts/build-fips-module's cache)")

function(kryvane_find_fips_module out)
  set(roots)
  if(DEFINED ENV{KRYVANE_FIPS_CACHE} AND NOT "$ENV{KRYVANE_FIPS_CACHE}" STREQUAL "")
    list(APPEND roots "$ENV{KRYVANE_FIPS_CACHE}")
  endif()
  list(APPEND roots /var/cache/kryvane/fips)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    list(APPEND roots "$ENV{XDG_CACHE_HOME}/kryvane/fips")
  endif()
  if(DEFINED ENV{HOME})
    list(APPEND roots "$ENV{HOME}/.cache/kryvane/fips")
  endif()
  foreach(root IN LISTS roots)
    # A build is complete once its marker exists (written last).
    file(GLOB markers LIST_DIRECTORIES false "${root}/openssl-*/complete")
    if(markers)
      list(SORT markers COMPARE NATURAL ORDER DESCENDING)
      list(GET markers 0 newest)
      get_filename_component(dir "${newest}" DIRECTORY)
      if(EXISTS "${dir}/fips.so")
        # A new build in this cache makes the next build configure again.
        set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${root}")
        set(${out} "${dir}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

if(WIN32)
  # The Windows build's module comes with its cross-built OpenSSL.
  set(KRYVANE_FIPS_MODULE "${KRYVANE_WINDOWS_DEPS}/lib64/ossl-modules/fips.dll")
elseif(KRYVANE_FIPS_MODULE_DIR)
  set(KRYVANE_FIPS_MODULE "${KRYVANE_FIPS_MODULE_DIR}/fips.so")
  if(NOT EXISTS "${KRYVANE_FIPS_MODULE}")
    message(FATAL_ERROR "KRYVANE_FIPS_MODULE_DIR=${KRYVANE_FIPS_MODULE_DIR} holds no fips.so")
  endif()
else()
  kryvane_find_fips_module(_kryvane_fips_dir)
  if(_kryvane_fips_dir)
    set(KRYVANE_FIPS_MODULE "${_kryvane_fips_dir}/fips.so")
  else()
    set(KRYVANE_FIPS_MODULE "")
  endif()
endif()
if(KRYVANE_TESTS)
  if(KRYVANE_FIPS_MODULE)
    message(STATUS "FIPS provider module for the tests: ${KRYVANE_FIPS_MODULE}")
  else()
    message(WARNING "No FIPS provider module found: the tests that run FIPS mode will fail. "
                    "Run scripts/build-fips-module, or set KRYVANE_FIPS_MODULE_DIR.")
  endif()
endif()

# Gives a test target the module's path as KRYVANE_FIPS_MODULE (empty when
# none was found; such tests fail and say how to build it).
function(kryvane_use_fips_module target)
  target_compile_definitions(${target} PRIVATE KRYVANE_FIPS_MODULE="${KRYVANE_FIPS_MODULE}")
endfunction()
