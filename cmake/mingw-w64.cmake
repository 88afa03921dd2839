# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads, so std::thread and
# std::mutex work): cmake --preset windows. The libraries come from scripts/windows-deps (static
# builds from Debian's sources in a cache outside the clone): the prefix is the environment's
# TL_WINDOWS_DEPS, or else the CMAKE_PREFIX_PATH given, or else what the script prints (it returns at
# once when its cache holds the current build).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TL_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TL_MINGW_PREFIX}-windres)

if(NOT TL_WINDOWS_DEPS)
  if(DEFINED ENV{TL_WINDOWS_DEPS} AND NOT "$ENV{TL_WINDOWS_DEPS}" STREQUAL "")
    set(TL_WINDOWS_DEPS "$ENV{TL_WINDOWS_DEPS}")
  elseif(CMAKE_PREFIX_PATH)
    set(TL_WINDOWS_DEPS "${CMAKE_PREFIX_PATH}")
  else()
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps
                    OUTPUT_VARIABLE TL_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE deps_result)
    if(NOT deps_result EQUAL 0)
      message(FATAL_ERROR "scripts/windows-deps failed")
    endif()
  endif()
  # Seen by the compiler checks' inner projects too, which read this file again.
  set(ENV{TL_WINDOWS_DEPS} "${TL_WINDOWS_DEPS}")
endif()

# Libraries and headers come only from the MinGW sysroot and the prefix of Windows libraries, never
# from the host; programs (code generators, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TL_MINGW_PREFIX} ${TL_WINDOWS_DEPS})
list(APPEND CMAKE_PREFIX_PATH ${TL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The host's pkg-config reads only the prefix's .pc files, with the flags of static linking.
set(ENV{PKG_CONFIG_LIBDIR} "${TL_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_USE_STATIC_LIBS TRUE)
# One file is all a player needs: libgcc, libstdc++ and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
