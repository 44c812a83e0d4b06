# The emulator and its test program, for the build machine. Included by
# tests/emulated natively and by the host project of a cross build; both
# have the table_reference library and the routines' tests.
find_path(TESTBED_UNICORN_INCLUDE unicorn/unicorn.h)
find_library(TESTBED_UNICORN_LIBRARY unicorn)
find_path(TESTBED_CAPSTONE_INCLUDE capstone/capstone.h)
find_library(TESTBED_CAPSTONE_LIBRARY capstone)
if(NOT (TESTBED_UNICORN_INCLUDE AND TESTBED_UNICORN_LIBRARY AND TESTBED_CAPSTONE_INCLUDE AND TESTBED_CAPSTONE_LIBRARY))
  message(FATAL_ERROR "The emulated tests need Unicorn and Capstone for C: "
                      "install EMULATOR_PACKAGES of scripts/packages.sh")
endif()

# Each file one job: the image and its routines (image), the CPU and the
# calling conventions (emulator), the audits, coverage and steps, the
# findings, the fuzzer's feed, and the tests' seam (emulated_routines).
set(emulator_sources image.cpp emulator.cpp audits.cpp coverage.cpp findings.cpp emulated_routines.cpp
  image.h emulator.h audits.h coverage.h findings.h emulated_routines.h fuzzer_feed.h address_space.h)
list(TRANSFORM emulator_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
add_library(emulator STATIC ${emulator_sources})
target_include_directories(emulator PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  ${TESTBED_UNICORN_INCLUDE} ${TESTBED_CAPSTONE_INCLUDE})
target_link_libraries(emulator PUBLIC table_reference ${TESTBED_UNICORN_LIBRARY} ${TESTBED_CAPSTONE_LIBRARY})
testbed_warnings(emulator)

# The routines' tests, where GoogleTest is at hand (not in the fuzzer's
# build, which takes the emulator alone).
if(TARGET range_table_cases)
  add_executable(emulated_test ${CMAKE_CURRENT_LIST_DIR}/emulated_test.cpp)
  target_link_libraries(emulated_test PRIVATE emulator range_table_cases)
  testbed_warnings(emulated_test)
endif()
