# testbed_wine_test(NAME COMMAND...): a test whose COMMAND runs Wine (a
# program of the build, named by its file, with the emulator before it).
# Where 32-bit Windows programs run depends on the kernel (guest/wine.sh
# --where, asked at configure time): on the host, or, on a kernel that starts
# no 32-bit programs, in a guest of Debian's own kernel. There every such
# test runs in the one boot of the guest that the fixture guest (guest.start
# and guest.stop) makes for the tests ctest runs (guest/guest-test.sh), and
# reports what it did there.
if(NOT DEFINED TESTBED_WINE_WHERE)
  execute_process(COMMAND ${TESTBED_WINE} --where OUTPUT_VARIABLE TESTBED_WINE_WHERE
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "Wine runs this build's programs: ${TESTBED_WINE_WHERE} (host, guest or none)")
endif()
set(TESTBED_GUEST_SESSION ${CMAKE_BINARY_DIR}/guest-session)

function(testbed_wine_test name)
  if(TESTBED_WINE_WHERE STREQUAL "guest")
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/guest/guest-test.sh
      ${TESTBED_GUEST_SESSION} ${name} ${ARGN})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED guest)
  else()
    add_test(NAME ${name} COMMAND ${ARGN})
    # As configured, whatever the environment the tests run in: not a guest
    # for each start of Wine.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT TESTBED_WINE_GUEST=0)
  endif()
endfunction()
