# Chooses the master certificate the build embeds and says which it is.
#
# In:  KRYVANE_MASTER_CERT (a PEM file, or empty), KRYVANE_STAGE,
#      KRYVANE_DEV_PKI_DIR (where a development PKI is made when needed),
#      KRYVANE_SOURCE_DIR.
# Out: KRYVANE_MASTER_CERT_FILE, the PEM file to embed.
#
# Every build states the embedded certificate's subject. A build without a
# certificate of its own embeds the development CA, with a loud warning: a
# program built so trusts files signed by the development PKI, whose key
# lies in the build tree. A production build refuses to go on without one.
# Usable in script mode (cmake -P) for tests.
function(kryvane_choose_master_cert)
  set(cert "${KRYVANE_MASTER_CERT}")
  if(cert STREQUAL "" AND KRYVANE_STAGE STREQUAL "production")
    message(FATAL_ERROR "KRYVANE_STAGE is production but KRYVANE_MASTER_CERT is not set: a production build "
                        "must embed the production master certificate, not the development CA")
  endif()
  set(development FALSE)
  if(cert STREQUAL "")
    set(development TRUE)
    if(NOT EXISTS "${KRYVANE_DEV_PKI_DIR}/master.pem")
      execute_process(COMMAND "${KRYVANE_SOURCE_DIR}/scripts/dev-pki" "${KRYVANE_DEV_PKI_DIR}"
        RESULT_VARIABLE rc OUTPUT_QUIET)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "scripts/dev-pki failed (${rc})")
      endif()
    endif()
    set(cert "${KRYVANE_DEV_PKI_DIR}/master.pem")
  elseif(NOT EXISTS "${cert}")
    message(FATAL_ERROR "KRYVANE_MASTER_CERT names ${cert}, which does not exist")
  endif()

  find_program(KRYVANE_OPENSSL_TOOL openssl)
  set(subject "(subject unknown: no openssl tool)")
  if(KRYVANE_OPENSSL_TOOL)
    execute_process(COMMAND "${KRYVANE_OPENSSL_TOOL}" x509 -noout -subject -in "${cert}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE subject ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the master certificate ${cert} is not a PEM certificate: ${err}")
    endif()
  endif()
  if(development)
    message(WARNING "\n*** This build embeds the DEVELOPMENT master certificate (${subject}) from ${cert}.\n"
                    "*** It trusts files signed by the development PKI, whose keys lie in the build tree.\n"
                    "*** Set KRYVANE_MASTER_CERT to the production certificate for any build that ships.\n")
  else()
    message(STATUS "Master certificate: ${subject} (${cert})")
  endif()
  set(KRYVANE_MASTER_CERT_FILE "${cert}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kryvane_choose_master_cert()
endif()
