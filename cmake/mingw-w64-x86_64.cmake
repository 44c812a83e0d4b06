# Cross-builds the 64-bit Windows console program and driver with MinGW-w64
# (Debian's g++-mingw-w64-x86-64), run under wine64, which starts on every
# x86-64 kernel.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TESTBED_MINGW_TRIPLE x86_64-w64-mingw32)
set(TESTBED_WINE_OPTIONS --win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
