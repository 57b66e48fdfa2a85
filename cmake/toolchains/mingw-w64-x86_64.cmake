# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (GCC, posix thread model).
#
#   cmake -S . -B build-windows/app -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
#
# The posix variants are named on purpose: the default win32 thread model has no
# std::thread or std::mutex. Extra library prefixes (the cross-built dependencies)
# can be listed in CMAKE_FIND_ROOT_PATH on the command line; the MinGW sysroot is
# always added after them.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUELBRIN_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUELBRIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUELBRIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUELBRIN_MINGW_TRIPLET}-windres)

# Read before any project() policy is set, hence list(FIND) and not IN_LIST.
list(FIND CMAKE_FIND_ROOT_PATH /usr/${QUELBRIN_MINGW_TRIPLET} QUELBRIN_MINGW_ROOT_INDEX)
if(QUELBRIN_MINGW_ROOT_INDEX EQUAL -1)
    list(APPEND CMAKE_FIND_ROOT_PATH /usr/${QUELBRIN_MINGW_TRIPLET})
endif()

# Host tools (JUCE's juceaide among them) run on this machine; headers, libraries
# and packages come only from the Windows roots.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
