# testbed_kernel_code_check(NAME FILE [ROUTINES_ONLY] [STACK_BUDGET BYTES]
#                           [EXPECT ID...] [COMPILE PACKAGE COMPILER [FLAG...]])
# Test NAME: tests/binary/check_kernel_code.py on FILE, with the routines,
# the console's functions, the scenario's calls and the stack budget the
# build states. ROUTINES_ONLY: FILE holds the routines and no console.
# EXPECT: FILE is made to be faulty and must have exactly these findings.
# COMPILE: FILE is an object that the test first compiles from
# routines/range_table.cpp alone, with COMPILER and FLAGs only; PACKAGE is
# the Debian package named when the compiler is missing.
include(TestbedFindTool)

function(testbed_kernel_code_check name file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "ROUTINES_ONLY" "STACK_BUDGET" "EXPECT;COMPILE")
  if(NOT arg_STACK_BUDGET)
    set(arg_STACK_BUDGET ${RANGE_TABLE_STACK_BUDGET})
  endif()
  set(options --routines ${TESTBED_ROUTINES} --stack-budget ${arg_STACK_BUDGET})
  if(arg_ROUTINES_ONLY)
    list(APPEND options --routines-only)
  else()
    list(APPEND options --console ${TESTBED_CONSOLE_FUNCTIONS} --calls ${TESTBED_SCENARIO_CALLS})
  endif()
  # A MinGW-w64 image's symbols come from its toolchain's nm; a Microsoft
  # linker's DLL names its routines as exports.
  if(MINGW)
    list(APPEND options --nm ${CMAKE_NM})
  endif()
  if(arg_EXPECT)
    list(APPEND options --expect ${arg_EXPECT})
  endif()
  set(checks ${PROJECT_SOURCE_DIR}/tests/binary)
  if(arg_COMPILE)
    # A compiler that is missing keeps its name, for the check to report.
    list(POP_FRONT arg_COMPILE package compiler)
    testbed_find_tool(path ${compiler})
    if(path)
      set(compiler ${path})
    endif()
    set(command ${checks}/check_routines_build.py --package ${package}
                --source ${PROJECT_SOURCE_DIR}/routines/range_table.cpp --object ${file}
                ${options} -- ${compiler} ${arg_COMPILE})
  else()
    set(command ${checks}/check_kernel_code.py ${file} ${options})
  endif()
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${command})
endfunction()
