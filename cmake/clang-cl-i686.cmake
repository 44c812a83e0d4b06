# Builds for 32-bit Windows with LLVM's Microsoft-mode tools, as Visual Studio
# would: clang-cl compiles, lld-link links, llvm-lib archives and llvm-rc
# compiles resources. Each is found by its plain name or a versioned one, so
# any installed LLVM serves.
#
# There is no Windows SDK and no Microsoft C runtime here, so nothing built
# with this file can link against them: use it with TESTBED_ROUTINES_DLL_ONLY.
#
# These tools read a leading slash as an option, so a clone at /check/... or
# /Users/... could turn into clang-cl's /c or /U or llvm-rc's /C. CMake's own
# rules for them avoid that, and this file adds no command of its own:
# clang-cl gets "--" before every source path, including when it
# preprocesses a resource script for llvm-rc; llvm-rc, llvm-lib and lld-link
# get only paths inside the build tree, which the Ninja generator of the
# presets writes relative to it; include directories follow a separate -I.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

include(${CMAKE_CURRENT_LIST_DIR}/TestbedFindTool.cmake)
foreach(tool clang-cl lld-link llvm-lib llvm-rc llvm-mt)
  string(MAKE_C_IDENTIFIER "TESTBED_${tool}" variable)
  string(TOUPPER ${variable} variable)
  testbed_find_tool(${variable} ${tool})
  if(NOT ${variable})
    testbed_packages(packages CLANG_CL_PACKAGES)
    message(FATAL_ERROR "No ${tool} on PATH: install the Debian packages ${packages}")
  endif()
endforeach()

set(CMAKE_C_COMPILER ${TESTBED_CLANG_CL})
set(CMAKE_CXX_COMPILER ${TESTBED_CLANG_CL})
set(CMAKE_LINKER ${TESTBED_LLD_LINK})
set(CMAKE_AR ${TESTBED_LLVM_LIB})
set(CMAKE_RC_COMPILER ${TESTBED_LLVM_RC})
set(CMAKE_MT ${TESTBED_LLVM_MT}) # CMake's link step asks for a manifest tool

# clang-cl targets 64-bit Windows unless told otherwise.
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)

# No import libraries to link against, and no C runtime for a test program:
# compiler checks stop at a static library.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "Libraries linked into every C target")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "Libraries linked into every C++ target")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
