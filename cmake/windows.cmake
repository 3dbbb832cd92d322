# The Windows build, cross-compiled with cmake/mingw-w64.cmake: every
# cross-built test runs under Wine, in one prefix made for this build tree
# (tests/win32/wineprefix.sh); the wrapper points Wine at it.
set(TARVINGO_WINE_STATE ${CMAKE_BINARY_DIR}/wine)
configure_file(${PROJECT_SOURCE_DIR}/tests/win32/wine-run.in ${TARVINGO_WINE_STATE}/wine-run @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVINGO_WINE_STATE}/wine-run)

