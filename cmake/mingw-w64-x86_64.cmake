# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread model). Used by the Qt-free build
# of the Windows platform backend and its tests (tests/windows/), which run under Wine, and by the cached
# Qt, OpenSSL and GoogleTest for MinGW (scripts/build-windows-toolchain).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW_TRIPLET}-windres)

# Libraries for this target live in MinGW's own root and in the prefixes given in ORVANE_WINDOWS_PREFIX_PATH
# (the cached Qt, OpenSSL and GoogleTest of scripts/build-windows-toolchain); nothing of the build machine's
# own libraries is ever found.
set(ORVANE_WINDOWS_PREFIX_PATH "" CACHE STRING "Prefixes of libraries built for this target")
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW_TRIPLET} ${ORVANE_WINDOWS_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static executables: no MinGW runtime DLLs (libstdc++, libgcc, winpthread) to ship or to find under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
