# CMake toolchain file: cross-compile for 64-bit Windows with MinGW-w64 (Debian
# packages gcc-mingw-w64-x86-64-posix / g++-mingw-w64-x86-64-posix).
#
# The "-posix" compilers use the posix thread model (winpthreads), which is
# what std::thread / std::mutex in C++ need on Debian's MinGW-w64.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Extra search roots (e.g. the OpenSSL/libcurl prefixes made by
# scripts/build-win-deps.sh) can be given with -DCMAKE_FIND_ROOT_PATH=<dir;...>;
# they are kept and the MinGW sysroot is appended.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER   x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  x86_64-w64-mingw32-windres)

# Append (not set) so that roots passed on the command line survive.
if(NOT "/usr/x86_64-w64-mingw32" IN_LIST CMAKE_FIND_ROOT_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
endif()

# Libraries, headers and packages only from the target roots; build tools
# (programs) only from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
