# Cross-builds the 32-bit Windows console program with MinGW-w64 (Debian's
# g++-mingw-w64-i686). The -posix compilers carry the threads GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(TESTBED_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TESTBED_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESTBED_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESTBED_MINGW_TRIPLE}-windres)
set(CMAKE_NM ${TESTBED_MINGW_TRIPLE}-nm)

set(CMAKE_FIND_ROOT_PATH /usr/${TESTBED_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run under Wine through the project's one Wine setup, in a prefix
# inside this build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine.sh ${CMAKE_BINARY_DIR})
