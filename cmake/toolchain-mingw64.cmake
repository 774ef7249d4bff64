# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# so std::thread and std::mutex work).
#
#   KRYVANE_WINDOWS_DEPS  the prefix that scripts/build-windows-deps filled
#                         (default: the path that script prints)
# Test executables run through Wine (CMAKE_CROSSCOMPILING_EMULATOR) when it is
# installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

if(NOT KRYVANE_WINDOWS_DEPS AND DEFINED ENV{KRYVANE_WINDOWS_DEPS})
  set(KRYVANE_WINDOWS_DEPS "$ENV{KRYVANE_WINDOWS_DEPS}")
endif()
if(NOT KRYVANE_WINDOWS_DEPS)
  execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-windows-deps" --print-prefix
    OUTPUT_VARIABLE KRYVANE_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(KRYVANE_WINDOWS_DEPS "${KRYVANE_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built Windows dependencies")
# Try-compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KRYVANE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${KRYVANE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers from the prefix only, never from the Linux system.
set(ENV{PKG_CONFIG_LIBDIR} "${KRYVANE_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(OPENSSL_ROOT_DIR "${KRYVANE_WINDOWS_DEPS}")
set(OPENSSL_INCLUDE_DIR "${KRYVANE_WINDOWS_DEPS}/include")
set(OPENSSL_CRYPTO_LIBRARY "${KRYVANE_WINDOWS_DEPS}/lib64/libcrypto.dll.a")
set(OPENSSL_SSL_LIBRARY "${KRYVANE_WINDOWS_DEPS}/lib64/libssl.dll.a")

# The MinGW runtime goes into each executable: nothing but the OpenSSL DLLs
# has to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Links with lld when it is installed: GNU ld takes about a minute of CPU for
# each test program here, lld about a second for the same objects. The
# driver's own linker command is kept (mingw-lld-link); KRYVANE_LLD=OFF keeps
# GNU ld.
option(KRYVANE_LLD "Link the Windows programs with lld" ON)
if(KRYVANE_LLD)
  find_program(KRYVANE_LLD_PROGRAM ld.lld NO_CMAKE_FIND_ROOT_PATH)
  if(KRYVANE_LLD_PROGRAM)
    set(CMAKE_CXX_LINKER_LAUNCHER "${CMAKE_CURRENT_LIST_DIR}/mingw-lld-link;${KRYVANE_LLD_PROGRAM}")
    set(CMAKE_C_LINKER_LAUNCHER "${CMAKE_CXX_LINKER_LAUNCHER}")
  endif()
endif()

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KRYVANE_WINE_RUN wine-run PATHS "${CMAKE_CURRENT_LIST_DIR}/../scripts" NO_DEFAULT_PATH
    NO_CMAKE_FIND_ROOT_PATH)
  if(KRYVANE_WINE_RUN AND EXISTS /usr/lib/wine/wine64)
    # The OpenSSL DLLs are found through WINEPATH.
    set(CMAKE_CROSSCOMPILING_EMULATOR "${KRYVANE_WINE_RUN};${KRYVANE_WINDOWS_DEPS}/bin")
  endif()
endif()
