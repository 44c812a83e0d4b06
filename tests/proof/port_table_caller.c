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
    //@ assert initialized: table->Capacity == PORT_TABLE_CAPACITY && table->Count == 0;

    result = RangeTableInsert(table, 1, 100);
    //@ assert first: result == 0 && table->Count == 1;
    /*@ assert first_entry:
          table->Entries[0].Start == 1 && table->Entries[0].End == 100 &&
          table->Entries[0].Id == 0;
    */
    result = RangeTableInsert(table, 2, 100);
    //@ assert second: result == 1 && table->Count == 2;
    /*@ assert second_entry:
          table->Entries[1].Start == 2 && table->Entries[1].End == 101 &&
          table->Entries[1].Id == 1;
    */
    // Equal starts: the shorter range goes first.
    result = RangeTableInsert(table, 2, 10);
    //@ assert shorter_first: result == 1 && table->Count == 3;

    /*@ assert kept_below:
          table->Entries[0].Start == 1 && table->Entries[0].End == 100 &&
          table->Entries[0].Id == 0;
    */
    /*@ assert third_entry:
          table->Entries[1].Start == 2 && table->Entries[1].End == 11 &&
          table->Entries[1].Id == 2;
    */
    /*@ assert moved_up:
          table->Entries[2].Start == 2 && table->Entries[2].End == 101 &&
          table->Entries[2].Id == 1;
    */
    /*@ assert unused_zero: \forall integer i; 3 <= i < PORT_TABLE_CAPACITY ==>
          table->Entries[i].Start == 0 && table->Entries[i].End == 0 &&
          table->Entries[i].Id == 0;
    */

    // Entries 0 and 2 hold 3 as well; the bisection probes entry 1 first.
    result = RangeTableFind(table, 3);
    //@ assert find_3: result == 1;
    result = RangeTableFind(table, 20);
    //@ assert find_20: result == 2;
    result = RangeTableFind(table, 300);
    //@ assert find_300: result == -1;

    // No ports, and ports past 0xFFFFFFFF: refused, nothing changes.
    result = RangeTableInsert(table, 0x400, 0);
    //@ assert zero_length: result == -1;
    result = RangeTableInsert(table, 0xFFFFFFF0, 0x20);
    //@ assert past_top: result == -1;
    //@ assert refused_count: table->Capacity == PORT_TABLE_CAPACITY && table->Count == 3;
    /*@ assert refused_entry:
          table->Entries[1].Start == 2 && table->Entries[1].End == 11 &&
          table->Entries[1].Id == 2;
    */
    /*@ assert refused_unused: \forall integer i; 3 <= i < PORT_TABLE_CAPACITY ==>
          table->Entries[i].Start == 0 && table->Entries[i].End == 0 &&
          table->Entries[i].Id == 0;
    */
    //@ assert others_kept: OpenHandles == \at(OpenHandles, Pre);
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
    //@ assert filled: result == 0 && table->Count == 1;

    // Full: 0 with Count unchanged, the one entry as it was.
    result = RangeTableInsert(table, 0x2F8, 8);
    //@ assert full: result == 0;
    /*@ assert full_kept: table->Count == 1 &&
          table->Entries[0].Start == 0x3F8 && table->Entries[0].End == 0x3FF &&
          table->Entries[0].Id == 0;
    */

    // A value no entry holds in a table with no overlap: -1, and the
    // contract says that no entry holds it.
    result = RangeTableFind(table, 0x2FF);
    //@ assert not_held: result == -1;
    //@ assert none_holds: !(table->Entries[0].Start <= 0x2FF <= table->Entries[0].End);
    result = RangeTableFind(table, 0x3FD);
    //@ assert held: result == 0;
    //@ assert others_kept: OpenHandles == \at(OpenHandles, Pre);
}

/* A lookup before any insertion finds nothing, whatever the port. */
/*@ assigns ((RANGE_TABLE *)PortStorage)->Capacity,
            ((RANGE_TABLE *)PortStorage)->Count,
            ((RANGE_TABLE *)PortStorage)->Entries[0 .. PORT_TABLE_CAPACITY - 1];
*/
void EmptyTable(uint32_t Port)
{
    RANGE_TABLE *table = (RANGE_TABLE *)PortStorage;

    RangeTableInitialize(table, PORT_TABLE_CAPACITY);
    int32_t result = RangeTableFind(table, Port);
    //@ assert empty_lookup: result == -2;
}

/*
 * The check a driver makes of an I/O request to Port against the ranges it
 * owns: the index of the entry holding Port, with Port's offset within that
 * range in *Offset for the device's registers; -1 if no entry holds it.
 * Table is any table the driver has filled through RangeTableInsert with
 * ranges that do not overlap: the proof knows it only by these requires,
 * not entry by entry, and Port is any value.
 */
/*@ requires table: RangeTableReadable(Table) && Table->Capacity <= 0x80000000;
    requires ranges: RangeSorted(Table, Table->Count) && RangeDisjoint(Table, Table->Count);
    requires offset: \valid(Offset) &&
      \separated(Offset, &Table->Capacity, &Table->Count,
                 Table->Entries + (0 .. Table->Capacity - 1));
    assigns *Offset;
    ensures in_use: -1 <= \result < Table->Count;
    ensures holds: \result >= 0 ==> RangeHolds(Table->Entries + \result, Port);
    ensures at_offset: \result >= 0 ==> *Offset == Port - Table->Entries[\result].Start;
    ensures none_holds: \result == -1 ==>
      \forall integer i; 0 <= i < Table->Count ==> !RangeHolds(Table->Entries + i, Port);
*/
int32_t PortAccess(const RANGE_TABLE *Table, uint32_t Port, uint32_t *Offset)
{
    int32_t index = RangeTableFind(Table, Port);
    if (index < 0) {
        return -1; /* -2: the table is empty, so no entry holds Port */
    }
    *Offset = Port - Table->Entries[index].Start;
    return index;
}

/*
 * A driver claiming the ports of a device it has found, in any table it
 * keeps in sort order with room left: the claim's Id, read back from the
 * entry the range went into, names the device in the driver's own records.
 */
/*@ requires table: RangeTableWritable(Table) && Table->Capacity <= 0x80000000 &&
      Table->Count < Table->Capacity && RangeSorted(Table, Table->Count);
    requires range: RangeValid(Start, Length);
    requires id: \valid(Id) &&
      \separated(Id, &Table->Capacity, &Table->Count,
                 Table->Entries + (0 .. Table->Capacity - 1));
    assigns Table->Count, Table->Entries[0 .. Table->Count], *Id;
    ensures claimed: *Id == \old(Table->Count);
    ensures sorted: RangeSorted(Table, Table->Count);
*/
int32_t PortClaim(RANGE_TABLE *Table, uint32_t Start, uint32_t Length, uint32_t *Id)
{
    int32_t index = RangeTableInsert(Table, Start, Length);
    *Id = Table->Entries[index].Id;
    return index;
}

/*
 * The slots past the entries in use hold zero from RangeTableInitialize until
 * an insertion fills them: an insertion into any table, whatever it returns,
 * writes no slot above the one it fills, so zeroed spare slots stay zeroed.
 */
/*@ requires table: RangeTableWritable(Table) && Table->Capacity <= 0x80000000;
    requires spare: \forall integer i; Table->Count <= i < Table->Capacity ==>
      Table->Entries[i].Start == 0 && Table->Entries[i].End == 0 &&
      Table->Entries[i].Id == 0;
    assigns Table->Count, Table->Entries[0 .. Table->Capacity - 1];
    ensures spare_zero: \forall integer i; Table->Count <= i < Table->Capacity ==>
      Table->Entries[i].Start == 0 && Table->Entries[i].End == 0 &&
      Table->Entries[i].Id == 0;
*/
int32_t SpareSlots(RANGE_TABLE *Table, uint32_t Start, uint32_t Length)
{
    return RangeTableInsert(Table, Start, Length);
}
