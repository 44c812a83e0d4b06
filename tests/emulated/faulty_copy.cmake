# cmake -DSOURCE=FILE -DOUTPUT=FILE -DFAULT=NAME -P faulty_copy.cmake
# Writes OUTPUT, a copy of the routines' source with one named fault put in,
# for a build the emulated runs must catch. The shipped source holds no
# trace of these faults. Each fault replaces one exact stretch of the
# source; a source that no longer holds it stops the build here, so that a
# fault can never silently vanish from its test.
#
#   initialize-past-capacity: RangeTableInitialize zeroes one slot past
#                             Capacity too.
#   move-bottom-up:           RangeTableInsert's move runs bottom-up, each
#                             entry overwriting the next before it is read.
#   port-io:                  RangeTableInitialize writes a port, as a
#                             debugging aid might.
#   breakpoint:               RangeTableInitialize runs an int3, a trap
#                             that every call reaches.
if(FAULT STREQUAL "initialize-past-capacity")
  set(original "        Table->Entries[i].Id = 0;\n    }\n")
  set(faulty "${original}    Table->Entries[Capacity] = Table->Entries[0];\n")
elseif(FAULT STREQUAL "move-bottom-up")
  set(original [[
    do {
        Table->Entries[i] = Table->Entries[i - 1];
        i--;
    } while (i > First);
]])
  set(faulty [[
    for (i = First + 1; i <= Last; i++) {
        Table->Entries[i] = Table->Entries[i - 1];
    }
]])
elseif(FAULT STREQUAL "port-io")
  set(original "    Table->Count = 0;\n")
  set(faulty "${original}    __asm__ volatile(\"outb %%al, $0x80\" : : \"a\"(0));\n")
elseif(FAULT STREQUAL "breakpoint")
  set(original "    Table->Count = 0;\n")
  set(faulty "${original}    __asm__ volatile(\"int3\");\n")
else()
  message(FATAL_ERROR "faulty_copy.cmake: no fault named '${FAULT}'")
endif()

file(READ ${SOURCE} text)
string(FIND "${text}" "${original}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${FAULT}: no code to replace in ${SOURCE}, which no longer holds:\n${original}")
endif()
string(REPLACE "${original}" "${faulty}" text "${text}")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
