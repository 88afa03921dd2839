# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads, so std::thread and
# std::mutex work): cmake --preset windows. The Windows builds of the third-party libraries are
# not provided yet, so configuring stops at the first library it cannot find.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TL_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TL_MINGW_PREFIX}-windres)

# Libraries and headers come only from the MinGW sysroot (and from a prefix given with
# CMAKE_PREFIX_PATH), never from the host; programs (code generators) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
