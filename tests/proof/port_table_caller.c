/*
 * port_table_caller.c - a driver's use of the range table, proved from the
 * contracts in range_table.h alone.
 *
 * This file sees the routines only through their header, as a driver's own
 * source does: nothing here depends on how they are written. Each function
 * keeps a table in storage of its own, calls the routines and asserts what
 * must then hold of the raw fields and the results. scripts/prove.sh proves
 * these assertions and each function's frame (its assigns clause): a
 * contract too weak to settle any of them fails the proof.
 *
 * The storage is words cast to RANGE_TABLE *, the idiom of the header's
 * overview; proving through that cast needs WP's -wp-model Typed+cast.
 */
#include "range_table.h"

#define PORT_TABLE_CAPACITY 10

/* The table of the test console's scenario, in static storage as in a driver. */
static uint32_t PortStorage[RANGE_TABLE_SIZE(PORT_TABLE_CAPACITY) / sizeof(uint32_t)];

/* A table with room for one entry, to fill. */
static uint32_t SmallStorage[RANGE_TABLE_SIZE(1) / sizeof(uint32_t)];

/* Something else the driver keeps, which no call may touch. */
uint32_t OpenHandles;

/*@ assigns ((RANGE_TABLE *)PortStorage)->Capacity,
            ((RANGE_TABLE *)PortStorage)->Count,
            ((RANGE_TABLE *)PortStorage)->Entries[0 .. PORT_TABLE_CAPACITY - 1];
*/
void PortTableScenario(void)
{
    RANGE_TABLE *table = (RANGE_TABLE *)PortStorage;
    int32_t result;

    RangeTableInitialize(table, PORT_TABLE_CAPACITY);
    //@ assert table->Capacity == 10 && table->Count == 0;

    result = RangeTableInsert(table, 1, 100);
    //@ assert result == 0 && table->Count == 1;
    /*@ assert table->Entries[0].Start == 1 && table->Entries[0].End == 100 &&
               table->Entries[0].Id == 0;
    */
    result = RangeTableInsert(table, 2, 100);
    //@ assert result == 1 && table->Count == 2;
    /*@ assert table->Entries[1].Start == 2 && table->Entries[1].End == 101 &&
               table->Entries[1].Id == 1;
    */
    // Equal starts: the shorter range goes first.
    result = RangeTableInsert(table, 2, 10);
    //@ assert result == 1 && table->Count == 3;

    /*@ assert table->Entries[0].Start == 1 && table->Entries[0].End == 100 &&
               table->Entries[0].Id == 0;
    */
    /*@ assert table->Entries[1].Start == 2 && table->Entries[1].End == 11 &&
               table->Entries[1].Id == 2;
    */
    /*@ assert moved_up:
          table->Entries[2].Start == 2 && table->Entries[2].End == 101 &&
          table->Entries[2].Id == 1;
    */
    /*@ assert \forall integer i; 3 <= i < 10 ==>
          table->Entries[i].Start == 0 && table->Entries[i].End == 0 &&
          table->Entries[i].Id == 0;
    */

    // Entries 0 and 2 hold 3 as well; the bisection probes entry 1 first.
    result = RangeTableFind(table, 3);
    //@ assert find_3: result == 1;
    result = RangeTableFind(table, 20);
    //@ assert result == 2;
    result = RangeTableFind(table, 300);
    //@ assert result == -1;

    // No ports, and ports past 0xFFFFFFFF: refused, nothing changes.
    result = RangeTableInsert(table, 0x400, 0);
    //@ assert result == -1;
    result = RangeTableInsert(table, 0xFFFFFFF0, 0x20);
    //@ assert result == -1;
    //@ assert table->Capacity == 10 && table->Count == 3;
    /*@ assert table->Entries[1].Start == 2 && table->Entries[1].End == 11 &&
               table->Entries[1].Id == 2;
    */
    /*@ assert \forall integer i; 3 <= i < 10 ==>
          table->Entries[i].Start == 0 && table->Entries[i].End == 0 &&
          table->Entries[i].Id == 0;
    */
    //@ assert OpenHandles == \at(OpenHandles, Pre);
}

/*@ assigns ((RANGE_TABLE *)SmallStorage)->Capacity,
            ((RANGE_TABLE *)SmallStorage)->Count,
            ((RANGE_TABLE *)SmallStorage)->Entries[0];
*/
void FullTable(void)
{
    RANGE_TABLE *table = (RANGE_TABLE *)SmallStorage;
    int32_t result;

    RangeTableInitialize(table, 1);
    result = RangeTableInsert(table, 0x3F8, 8);
    //@ assert result == 0 && table->Count == 1;

    // Full: 0 with Count unchanged, the one entry as it was.
    result = RangeTableInsert(table, 0x2F8, 8);
    //@ assert result == 0 && table->Count == 1;
    /*@ assert table->Entries[0].Start == 0x3F8 && table->Entries[0].End == 0x3FF &&
               table->Entries[0].Id == 0;
    */

    // A value no entry holds in a table with no overlap: -1, and the
    // contract says that no entry holds it.
    result = RangeTableFind(table, 0x2FF);
    //@ assert result == -1;
    //@ assert !(table->Entries[0].Start <= 0x2FF <= table->Entries[0].End);
    result = RangeTableFind(table, 0x3FD);
    //@ assert result == 0;
    //@ assert OpenHandles == \at(OpenHandles, Pre);
}
