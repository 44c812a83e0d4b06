# Cross-builds the 32-bit Windows console program and driver with MinGW-w64
# (Debian's g++-mingw-w64-i686), run under 32-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TESTBED_MINGW_TRIPLE i686-w64-mingw32)
set(TESTBED_WINE_OPTIONS)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
