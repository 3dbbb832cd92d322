# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix
# flavour: the win32 one has no std::thread or std::mutex). Everything is
# linked statically, so the exe imports only Windows' own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# UTF-16 throughout (the W functions). Every exe links statically; the
# program itself adds -municode (wWinMain) and -mwindows (no console) through
# TARVINGO_WIN32_GUI_FLAGS, while console tests keep a plain main().
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(TARVINGO_WIN32_GUI_FLAGS -municode -mwindows)
