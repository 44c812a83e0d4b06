# testbed_kernel_code_check(NAME FILE [ROUTINES_ONLY] [INLINED] [STACK_BUDGET BYTES]
#                           [CONSOLE NAME...] [CALLS NAME=N...]
#                           [EXPECT ID...] [COMPILE GROUP COMPILER [FLAG...]])
# Test NAME: checker/check_kernel_code.py on FILE, with the routines,
# the console's functions, the scenario's calls and the stack budget the
# build states; CONSOLE and CALLS name other functions and calls, for a
# check that must fail. ROUTINES_ONLY: FILE holds the routines and no console.
# INLINED: the searches call no other routine.
# EXPECT: FILE is made to be faulty and must have exactly these findings.
# The test passes only on the check's closing line, which says it checked
# FILE (tests/own_build/expect_status.py), never on its status alone.
# COMPILE: FILE is an object that the test first compiles from
# routines/range_table.cpp alone, with COMPILER and FLAGs only; a compiler
# that is not installed fails the test, naming the packages of GROUP in
# scripts/packages.sh, which bring it.
include(TestbedFindTool)

function(testbed_kernel_code_check name file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "ROUTINES_ONLY;INLINED" "STACK_BUDGET" "EXPECT;COMPILE;CONSOLE;CALLS")
  if(NOT arg_STACK_BUDGET)
    set(arg_STACK_BUDGET ${RANGE_TABLE_STACK_BUDGET})
  endif()
  if(NOT arg_CONSOLE)
    set(arg_CONSOLE ${TESTBED_CONSOLE_FUNCTIONS})
  endif()
  if(NOT arg_CALLS)
    set(arg_CALLS ${TESTBED_SCENARIO_CALLS})
  endif()
  set(options --routines ${TESTBED_ROUTINES} --stack-budget ${arg_STACK_BUDGET})
  if(arg_ROUTINES_ONLY)
    list(APPEND options --routines-only)
  else()
    list(APPEND options --console ${arg_CONSOLE} --calls ${arg_CALLS})
  endif()
  # A MinGW-w64 image's symbols come from its toolchain's nm; a Microsoft
  # linker's DLL names its routines as exports.
  if(MINGW)
    list(APPEND options --nm ${CMAKE_NM})
  endif()
  if(arg_INLINED)
    list(APPEND options --inlined ${TESTBED_SEARCHES})
  endif()
  if(arg_EXPECT)
    list(APPEND options --expect ${arg_EXPECT})
  endif()
  if(arg_COMPILE)
    list(POP_FRONT arg_COMPILE group compiler)
    testbed_find_tool(path ${compiler})
    if(NOT path)
      testbed_packages(packages ${group})
      add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo
        "missing-compiler: no ${compiler} on PATH; install the Debian packages ${packages}")
      set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION missing-compiler)
      return()
    endif()
    # The object is compiled when the test runs, so that the compiler's
    # warnings about flags chosen to be foreign show in the test's output,
    # not the build's.
    set(source ${PROJECT_SOURCE_DIR}/routines/range_table.cpp)
    get_filename_component(object ${file} NAME)
    if(compiler MATCHES "^clang-cl")
      # Microsoft-style tools read a leading slash as an option: the object
      # is named relative to its directory, and "--" ends the options
      # before the source.
      list(APPEND options -- ${path} /nologo /c ${arg_COMPILE} /Fo${object} -- ${source})
    else()
      list(APPEND options -- ${path} ${arg_COMPILE} -c ${source} -o ${object})
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/own_build/expect_status.py
    0 ": checked, " -- ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/checker/check_kernel_code.py ${file} ${options})
endfunction()
