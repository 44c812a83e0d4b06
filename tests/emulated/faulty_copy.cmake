# cmake -DSOURCE=FILE -DOUTPUT=FILE -DFAULT=NAME -P faulty_copy.cmake
# Writes OUTPUT, a copy of the routines' source with one named fault put in,
# for a build the checks must catch. The shipped source holds no trace of
# these faults. Each fault replaces one exact stretch of the source; a
# source that no longer holds it stops the build here, so that a fault can
# never silently vanish from its test.
#
#   initialize-past-capacity:  RangeTableInitialize zeroes one slot past
#                              Capacity too.
#   initialize-byte-counter:   RangeTableInitialize counts its slots in a
#                              byte, so that past 255 slots it never ends.
#   clobber-register:          RangeTableInitialize clears ebx in an asm
#                              statement that does not declare it.
#   halt:                      RangeTableInitialize halts the processor.
#   trap:                      RangeTableInitialize ends in __builtin_trap,
#                              an invalid instruction.
#   port-io:                   RangeTableInitialize writes a port, as a
#                              debugging aid might.
#   breakpoint:                RangeTableInitialize runs an int3, a trap
#                              that every call reaches.
#   append-outside-page:       RangeTableAppend has lost RANGE_TABLE_CODE.
#   call-outside:              RangeTableInitialize calls a trace hook of
#                              its own file, which lies outside PAGE.
#   call-through-pointer:      RangeTableInitialize calls that hook through
#                              a pointer.
#   find-probes-first-entry:   RangeTableFind refuses values below entry 0
#                              before it bisects: one probe too many.
#   find-past-count:           RangeTableFind bisects one slot too far,
#                              reading Entries[Count].
#   insert-position-probes-last: RangeTableFindInsertPosition tries the slot
#                              after the last entry first: one probe too many.
#   insert-position-past-count: RangeTableFindInsertPosition takes
#                              Entries[Count] for its key.
#   move-bottom-up:            RangeTableInsert's move runs bottom-up, each
#                              entry overwriting the next before it is read.
#   move-one-slot-high:        RangeTableInsert's move starts one slot above
#                              the last entry.
#   move-by-swaps:             RangeTableInsert's move swaps neighbours,
#                              writing each slot twice.
#   move-pairs-low-first:      RangeTableInsert's move goes two entries at a
#                              time, storing the lower slot of each pair first.
#
# Faults one step past an audit's edge, and a change exactly at one, which
# the runs must pass:
#
#   initialize-reads-byte-before-table: RangeTableInitialize reads the one
#                              byte before its block.
#   initialize-reads-byte-past-capacity: RangeTableInitialize reads the one
#                              byte after its block.
#   find-reads-slot-one-at-count-one: RangeTableFind at Count 1 reads the
#                              first byte of slot 1 besides the entry it
#                              probes: two entries, one byte past Count.
#   find-reads-two-slots-when-empty: RangeTableFind at Count 0 reads the
#                              first byte of slots 0 and 1, which
#                              slot-past-count reports alone.
#   insert-position-reads-key-id: RangeTableFindInsertPosition reads its
#                              key's Id, the last byte of slot Count - 1:
#                              at the edge, a change the runs must pass.
#   move-top-pair-low-first:   RangeTableInsert's move stores the slot below
#                              the appended one before the appended one, and
#                              then moves the rest top down.
#   insert-rewrites-slot-zero-when-full: RangeTableInsert on a full table
#                              writes slot 0's Id again, with its own value.
#   move-rewrites-top:         RangeTableInsert's move writes the appended
#                              slot's new entry once more, its third write.
#   move-copies-down:          RangeTableInsert moves the top entry up and
#                              then fills each slot below from the one above,
#                              top down, each written once, and reads the
#                              lowest two slots last: each slot between is
#                              read only after it is overwritten, and the
#                              entries are lost.
#   move-two-slots-one-access: RangeTableInsert's move of the top two entries
#                              writes the word that ends one slot and begins
#                              the next first, one access filling two slots
#                              (x64: a word of 64 bits).
set(initialize_zeroing "        Table->Entries[i].Id = 0;\n    }\n")
set(initialize_count "    Table->Count = 0;\n")
set(move_loop [[
    do {
        Table->Entries[i] = Table->Entries[i - 1];
        i--;
    } while (i > First);
]])
if(FAULT STREQUAL "initialize-past-capacity")
  set(original "${initialize_zeroing}")
  set(faulty "${original}    Table->Entries[Capacity] = Table->Entries[0];\n")
elseif(FAULT STREQUAL "initialize-byte-counter")
  set(original "    for (uint32_t i = 0; i < Capacity; i++) {\n")
  set(faulty "    for (uint8_t i = 0; i < Capacity; i++) {\n")
elseif(FAULT STREQUAL "clobber-register")
  set(original "${initialize_count}")
  set(faulty "${original}    __asm__ volatile(\"xorl %ebx, %ebx\");\n")
elseif(FAULT STREQUAL "halt")
  set(original "${initialize_count}")
  set(faulty "${original}    __asm__ volatile(\"hlt\");\n")
elseif(FAULT STREQUAL "trap")
  set(original "${initialize_zeroing}")
  set(faulty "${original}    __builtin_trap();\n")
elseif(FAULT STREQUAL "port-io")
  set(original "${initialize_count}")
  set(faulty "${original}    __asm__ volatile(\"outb %%al, $0x80\" : : \"a\"(0));\n")
elseif(FAULT STREQUAL "breakpoint")
  set(original "${initialize_count}")
  set(faulty "${original}    __asm__ volatile(\"int3\");\n")
elseif(FAULT STREQUAL "append-outside-page")
  set(original "RANGE_TABLE_CODE\nint32_t RangeTableAppend(")
  set(faulty "int32_t RangeTableAppend(")
elseif(FAULT STREQUAL "call-outside" OR FAULT STREQUAL "call-through-pointer")
  set(original "RANGE_TABLE_CODE\nvoid RangeTableInitialize(RANGE_TABLE *Table, uint32_t Capacity)\n{\n")
  string(CONCAT hook "__attribute__((noinline)) static void TraceInitialize(RANGE_TABLE *Table)\n"
                     "{\n    __asm__ volatile(\"\" : : \"r\"(Table) : \"memory\");\n}\n")
  if(FAULT STREQUAL "call-outside")
    set(faulty "${hook}${original}    TraceInitialize(Table);\n")
  else()
    set(faulty "${hook}static void (*volatile TraceHook)(RANGE_TABLE *) = TraceInitialize;\n${original}    TraceHook(Table);\n")
  endif()
elseif(FAULT STREQUAL "find-probes-first-entry")
  set(original "    uint32_t lo = 0;\n    uint32_t end = count;\n")
  set(faulty "    if (RangeCompareValue(&Table->Entries[0], Value) < 0) {\n        return -1;\n    }\n${original}")
elseif(FAULT STREQUAL "find-past-count")
  set(original "    uint32_t end = count;\n")
  set(faulty "    uint32_t end = count + 1;\n")
elseif(FAULT STREQUAL "insert-position-probes-last")
  set(original "    const RANGE_ENTRY *key = &Table->Entries[count - 1];\n")
  set(faulty "${original}    if (RangeCompare(&Table->Entries[count - 2], key) <= 0) {\n        return count - 1;\n    }\n")
elseif(FAULT STREQUAL "insert-position-past-count")
  set(original "    const RANGE_ENTRY *key = &Table->Entries[count - 1];\n")
  set(faulty "    const RANGE_ENTRY *key = &Table->Entries[count];\n")
elseif(FAULT STREQUAL "move-bottom-up")
  set(original "${move_loop}")
  set(faulty [[
    for (i = First + 1; i <= Last; i++) {
        Table->Entries[i] = Table->Entries[i - 1];
    }
]])
elseif(FAULT STREQUAL "move-one-slot-high")
  set(original "    uint32_t i = Last;\n")
  set(faulty "    uint32_t i = Last + 1;\n")
elseif(FAULT STREQUAL "move-by-swaps")
  set(original "${move_loop}")
  set(faulty [[
    do {
        RANGE_ENTRY Below = Table->Entries[i - 1];
        Table->Entries[i - 1] = Table->Entries[i];
        Table->Entries[i] = Below;
        i--;
    } while (i > First);
]])
elseif(FAULT STREQUAL "move-pairs-low-first")
  set(original "${move_loop}")
  set(faulty [[
    while (i > First + 1) {
        RANGE_ENTRY Upper = Table->Entries[i - 1];
        RANGE_ENTRY Lower = Table->Entries[i - 2];
        Table->Entries[i - 1] = Lower;
        Table->Entries[i] = Upper;
        i -= 2;
    }
    if (i > First) {
        Table->Entries[i] = Table->Entries[i - 1];
    }
]])
elseif(FAULT STREQUAL "initialize-reads-byte-before-table")
  set(original "${initialize_count}")
  set(faulty "${original}    (void)((volatile const uint8_t *)Table)[-1];\n")
elseif(FAULT STREQUAL "initialize-reads-byte-past-capacity")
  set(original "${initialize_zeroing}")
  set(faulty "${original}    (void)((volatile const uint8_t *)&Table->Entries[Capacity])[0];\n")
elseif(FAULT STREQUAL "find-reads-slot-one-at-count-one")
  set(original "    uint32_t lo = 0;\n    uint32_t end = count;\n")
  set(faulty "    if (count == 1) {\n        (void)*(volatile const uint8_t *)&Table->Entries[1];\n    }\n${original}")
elseif(FAULT STREQUAL "find-reads-two-slots-when-empty")
  set(original "    if (count == 0) {\n")
  set(faulty "${original}        (void)*(volatile const uint8_t *)&Table->Entries[0];\n        (void)*(volatile const uint8_t *)&Table->Entries[1];\n")
elseif(FAULT STREQUAL "insert-position-reads-key-id")
  set(original "    const RANGE_ENTRY *key = &Table->Entries[count - 1];\n")
  set(faulty "${original}    (void)*(volatile const uint32_t *)&key->Id;\n")
elseif(FAULT STREQUAL "move-top-pair-low-first")
  set(original "${move_loop}")
  set(faulty [[
    if (i > First + 1) {
        RANGE_ENTRY Upper = Table->Entries[i - 1];
        Table->Entries[i - 1] = Table->Entries[i - 2];
        __asm__ volatile("" : : : "memory"); // the lower store first
        Table->Entries[i] = Upper;
        i -= 2;
    }
    while (i > First) {
        Table->Entries[i] = Table->Entries[i - 1];
        i--;
    }
]])
elseif(FAULT STREQUAL "insert-rewrites-slot-zero-when-full")
  set(original "    int32_t r = RangeTableAppend(Table, Start, Length);\n")
  set(faulty "    if (Table->Count == Table->Capacity && Table->Capacity != 0) {\n        volatile uint32_t *id = &Table->Entries[0].Id;\n        *id = *id;\n    }\n${original}")
elseif(FAULT STREQUAL "move-rewrites-top")
  set(original "${move_loop}")
  set(faulty "${original}    {\n        volatile uint32_t *id = &Table->Entries[Last].Id;\n        *id = *id;\n    }\n")
elseif(FAULT STREQUAL "move-copies-down")
  set(original "${move_loop}")
  set(faulty [[
    Table->Entries[i] = Table->Entries[i - 1];
    i--;
    while (i > First) {
        Table->Entries[i] = Table->Entries[i + 1];
        i--;
    }
    const volatile uint32_t *lowest = (const volatile uint32_t *)&Table->Entries[First];
    for (uint32_t w = 0; w < 6; w++) {
        (void)lowest[w];
    }
]])
elseif(FAULT STREQUAL "move-two-slots-one-access")
  # Entries i - 2 and i - 1 are three words of 64 bits, moved to i - 1 and
  # i; the middle word holds the Id of one slot and the Start of the next.
  set(original "${move_loop}")
  set(faulty [[
    if (i > First + 1) {
        const volatile uint64_t *from = (const volatile uint64_t *)&Table->Entries[i - 2];
        volatile uint64_t *to = (volatile uint64_t *)&Table->Entries[i - 1];
        uint64_t low = from[0], middle = from[1], high = from[2];
        to[1] = middle;
        to[2] = high;
        to[0] = low;
        i -= 2;
    }
    while (i > First) {
        Table->Entries[i] = Table->Entries[i - 1];
        i--;
    }
]])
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
