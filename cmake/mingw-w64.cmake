# Cross build for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DROZ_BUILD_TESTS=OFF -DROZ_BUILD_APP=OFF
# The POSIX thread model of the compiler is used so that std::thread and
# std::mutex are available; the programs link the runtime statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ROZ_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${ROZ_MINGW_PREFIX}-gcc-posix ${ROZ_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ROZ_MINGW_PREFIX}-g++-posix ${ROZ_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ROZ_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ROZ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs the test programs when a build step needs to execute one.
find_program(ROZ_WINE NAMES wine64 wine)
if(ROZ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ROZ_WINE})
endif()
