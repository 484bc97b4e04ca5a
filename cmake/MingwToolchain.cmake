# Cross-compiles for 64-bit Windows on Debian with MinGW-w64 (its posix
# thread model: std::thread and std::mutex need it) against the Qt and
# libsodium that scripts/windows builds for Windows, and runs what it built
# (the tests) under Wine, in the prefix wine/ of the build folder. The same
# file builds that Qt. VORBY_WINDOWS_PREFIX is the folder they are installed
# in: scripts/windows passes it, and it stays in the build's cache.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT VORBY_WINDOWS_PREFIX)
  message(FATAL_ERROR "VORBY_WINDOWS_PREFIX is not set: run scripts/windows, which builds Qt "
                      "and libsodium for Windows and configures build-windows/ with them.")
endif()
set(VORBY_WINDOWS_PREFIX "${VORBY_WINDOWS_PREFIX}" CACHE PATH
    "Where scripts/windows installed Qt and libsodium for Windows")
# try_compile() projects read this file again: they need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORBY_WINDOWS_PREFIX)

# Libraries, headers and CMake packages come from the Windows prefix only,
# programs (moc, rcc, uic) from this machine: Qt's host tools are Debian's own
# Qt of the same version.
set(CMAKE_FIND_ROOT_PATH "${VORBY_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
# pkg-config finds the Windows libsodium, never one of this machine's
# libraries (Qt's configure looks some up with it too).
set(ENV{PKG_CONFIG_LIBDIR} "${VORBY_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Wine does not hand QT_ variables on to a Windows program, but WINEQT_X
# reaches it as QT_X: the offscreen platform, and Qt Test's output on stdout
# (with no console window it would go to the debugger). WINEPATH puts the
# Windows prefix's bin/ (the Qt and libsodium DLLs, and MinGW's runtime,
# which scripts/windows copies there) on the program's PATH. No mono or
# gecko: nothing here needs .NET or a browser engine.
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env
    "WINEPREFIX=${CMAKE_BINARY_DIR}/wine"
    WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml=
    "WINEPATH=${VORBY_WINDOWS_PREFIX}/bin"
    WINEQT_QPA_PLATFORM=offscreen
    WINEQT_FORCE_STDERR_LOGGING=1
    wine)
