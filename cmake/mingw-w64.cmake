# Cross-build for 64-bit Windows with Debian's mingw-w64 (the posix threads flavour, which
# std::thread and std::mutex need). The runtime is linked statically so that the programs
# and test binaries run on a bare Windows (or Wine) without the compiler's DLLs beside them.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DTORVANE_WIN_PREFIX=/var/cache/torvane-win/prefix
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(torvane_mingw x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${torvane_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${torvane_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${torvane_mingw}-windres)
set(CMAKE_AR ${torvane_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${torvane_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

# The libraries scripts/win-deps built from Debian's source packages.
set(TORVANE_WIN_PREFIX "$ENV{TORVANE_WIN_PREFIX}" CACHE PATH "Prefix holding the third-party libraries built for mingw")
if(NOT TORVANE_WIN_PREFIX)
  set(TORVANE_WIN_PREFIX /var/cache/torvane-win/prefix CACHE PATH "" FORCE)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${torvane_mingw} ${TORVANE_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must see the prefix's .pc files and never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "${TORVANE_WIN_PREFIX}/lib/pkgconfig:${TORVANE_WIN_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# Test and program binaries run under Wine on the build machine.
find_program(TORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TORVANE_WINE} CACHE STRING "")
