# The cross compiler for Qt's own build for Windows (scripts/build-qt-windows.sh):
# mingw-w64's POSIX thread model, which Qt needs for std::thread. Unlike the
# project's toolchain file, nothing is linked statically: Qt is a set of DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZM4_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER /usr/bin/${ZM4_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${ZM4_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/${ZM4_MINGW_PREFIX}-windres)
set(CMAKE_AR /usr/bin/${ZM4_MINGW_PREFIX}-ar)
set(CMAKE_RANLIB /usr/bin/${ZM4_MINGW_PREFIX}-ranlib)
set(CMAKE_FIND_ROOT_PATH /usr/${ZM4_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
