# What the MinGW-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR,
# TESTBED_MINGW_TRIPLE and TESTBED_WINE_OPTIONS (guest/wine.sh's word width)
# first. Debian's -posix compilers carry the threads GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TESTBED_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESTBED_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESTBED_MINGW_TRIPLE}-windres)
set(CMAKE_NM ${TESTBED_MINGW_TRIPLE}-nm)

set(CMAKE_FIND_ROOT_PATH /usr/${TESTBED_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run under Wine through the project's one Wine setup (guest/), in
# a prefix inside this build tree. TESTBED_WINE, given a directory for the
# prefix, runs Wine as the emulator does; the driver host's test has a
# prefix of its own.
cmake_path(SET TESTBED_WINE_LAUNCHER NORMALIZE ${CMAKE_CURRENT_LIST_DIR}/../guest/wine.sh)
set(TESTBED_WINE ${TESTBED_WINE_LAUNCHER} ${TESTBED_WINE_OPTIONS})
set(CMAKE_CROSSCOMPILING_EMULATOR ${TESTBED_WINE} ${CMAKE_BINARY_DIR})
