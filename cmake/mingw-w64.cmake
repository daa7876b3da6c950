# Toolchain for Debian's mingw-w64 cross compilers (posix thread model):
# 64-bit Windows, static C and C++ runtimes.  ORVIK_WIN_DEPS names the
# prefix that tools/build-deps-win filled.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tp x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tp}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tp}-g++-posix)
set(CMAKE_RC_COMPILER ${tp}-windres)
set(CMAKE_AR ${tp}-ar)
set(CMAKE_RANLIB ${tp}-ranlib)
set(CMAKE_FIND_ROOT_PATH /usr/${tp} $ENV{ORVIK_WIN_DEPS} ${ORVIK_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
