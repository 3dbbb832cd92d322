# The Windows build, cross-compiled with cmake/mingw-w64.cmake: the shared
# rule rooms, the Win32 backend and window, their tests under Wine, and the
# installer with its zip (target windows-package).
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_compile_options(-Wall -Wextra)

# Every cross-built test runs under Wine, in one prefix made for this build
# tree (tests/win32/wineprefix.sh); the wrapper points Wine at it.
set(TARVINGO_WINE_STATE ${CMAKE_BINARY_DIR}/wine)
configure_file(${PROJECT_SOURCE_DIR}/tests/win32/wine-run.in ${TARVINGO_WINE_STATE}/wine-run @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVINGO_WINE_STATE}/wine-run)

enable_testing()
add_subdirectory(src/platform/win32)
add_subdirectory(src/window/win32)
add_subdirectory(tests/win32)
add_subdirectory(packaging/windows)
