# Cross-building for 64-bit Windows with Debian's mingw-w64 (the POSIX thread
# model, which std::thread and GoogleTest need). The runtime is linked in
# statically, so the programs run without the compiler's DLLs beside them.
# The tests run under Wine: ctest starts each .exe through the emulator.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZM4_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZM4_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZM4_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZM4_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZM4_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's wine64 package has no "wine" command; the loader is here.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
