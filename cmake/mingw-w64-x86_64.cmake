# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (the POSIX thread model:
# g++-mingw-w64-x86-64-posix), run under Wine:
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#   cmake --build build-win -j && ctest --test-dir build-win
#
# The root CMakeLists.txt links every program statically, so the .exe files need no MinGW
# runtime DLLs on the Windows machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZOX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZOX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZOX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZOX_MINGW_TRIPLE}-windres)

# Headers and libraries come from the MinGW tree only; programs (cmake's helpers, Wine)
# from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZOX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and add_test run the cross-built programs through Wine. Debian's "wine" picks the
# 64-bit loader by itself; the loader proper lies outside PATH.
find_program(ZOX_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZOX_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZOX_WINE})
endif()
