# The console's scenario, stated once: each call its entry function makes
# to the range table, in order, with its arguments and result, then the
# table it leaves, one Start,End,Id per slot. The tests read it from the
# header that tests/cases generates; the binary checks count its calls
# (TESTBED_SCENARIO_CALLS, NAME=N) and the traced console wraps the routines
# it names (TESTBED_SCENARIO_ROUTINES). Included by the top-level
# CMakeLists.txt and by the emulated tests' host build.
set(TESTBED_SCENARIO
  "RangeTableInitialize(10)"
  "RangeTableInsert(1,100)=0" "RangeTableInsert(2,100)=1" "RangeTableInsert(2,10)=1"
  "RangeTableFind(3)=1" "RangeTableFind(20)=2" "RangeTableFind(300)=-1")
set(TESTBED_SCENARIO_TABLE 1,100,0 2,11,2 2,101,1)
set(scenario_routines ${TESTBED_SCENARIO})
list(TRANSFORM scenario_routines REPLACE "\\(.*" "")
set(TESTBED_SCENARIO_ROUTINES ${scenario_routines})
list(REMOVE_DUPLICATES TESTBED_SCENARIO_ROUTINES)
set(TESTBED_SCENARIO_CALLS)
foreach(routine IN LISTS TESTBED_SCENARIO_ROUTINES)
  set(calls ${scenario_routines})
  list(FILTER calls INCLUDE REGEX "^${routine}$")
  list(LENGTH calls count)
  list(APPEND TESTBED_SCENARIO_CALLS ${routine}=${count})
endforeach()
