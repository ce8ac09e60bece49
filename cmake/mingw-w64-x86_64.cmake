# Cross-build for 64-bit Windows with Debian's mingw-w64 toolchain:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The POSIX thread model of the compilers is chosen because googletest needs
# std::mutex, which GCC 12's Win32 thread model lacks. Every binary links the
# GCC runtime (libgcc, libstdc++, winpthread) statically, so KTVHD.dll and the
# test programs depend only on DLLs the system itself provides.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KTVHD_MINGW_TRIPLET x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${KTVHD_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KTVHD_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KTVHD_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KTVHD_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Cross-built programs (tests, test discovery) run under Wine's 64-bit loader,
# which Debian installs outside PATH.
find_program(KTVHD_WINE64 NAMES wine64
  PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine /usr/libexec/wine
  NO_CMAKE_FIND_ROOT_PATH)
if(KTVHD_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KTVHD_WINE64})
endif()
