# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model, for std::thread and
# std::mutex), linked statically so that the programs run under wine or on Windows without the
# compiler's DLLs beside them. Tests run through wine (see scripts/run-windows-tests.sh, which
# prepares the prefix and the wine server they use).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# Only the target's own libraries and headers are searched; the host's headers that the build
# does use (Boost, nlohmann, fmt) come in through folders that hold nothing else
# (cmake/windows-dependencies.cmake), so no other host header is ever seen.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest system the program supports. WIN32_LEAN_AND_MEAN keeps <windows.h> from
# including the old <winsock.h>, which cannot share a unity unit with Asio's <winsock2.h>.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# One self-contained executable: no libgcc, libstdc++ or winpthread DLL needed at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(DROVELITH_WINE wine)
if(NOT DROVELITH_WINE)
  set(DROVELITH_WINE /usr/bin/wine)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${DROVELITH_WINE})
