# Writes the build information source; run at every build (see buildinfo.cmake).
include(${PARAMS})
set(KRYVANE_GIT_HASH_TEXT "${KRYVANE_GIT_HASH}")
if(KRYVANE_GIT_HASH_TEXT STREQUAL "")
  execute_process(COMMAND git rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE KRYVANE_GIT_HASH_TEXT OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR KRYVANE_GIT_HASH_TEXT STREQUAL "")
    set(KRYVANE_GIT_HASH_TEXT "unknown")
  endif()
endif()
configure_file(${SOURCE_DIR}/cmake/buildinfo.cpp.in ${OUT} @ONLY)
