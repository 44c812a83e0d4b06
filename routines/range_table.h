/*
 * range_table.h - a fixed-capacity table of closed ranges of 32-bit values.
 *
 * A range table keeps closed ranges [Start, End] of 32-bit unsigned values,
 * sorted by Start and then by End, so that the range holding a value is
 * found by bisection. It is written for a kernel-mode port I/O driver:
 *
 *   - Storage: the caller supplies and owns one block holding the header and
 *     the entry slots (RANGE_TABLE_SIZE gives its size). No routine allocates,
 *     frees, or touches memory outside the table it is given.
 *   - Code: every routine lives in the pageable code section "PAGE". Call
 *     them only at an IRQL below DISPATCH_LEVEL. They use only the general
 *     registers that every kernel saves, on x86-64 the 16 of rax to r15 and
 *     none of APX's r16 to r31, so no extended processor state needs saving
 *     around them. The binary checks hold the machine code of the
 *     project's console, driver and DLL, and of the routines compiled alone
 *     by many compilers, to this, by the rules of
 *     checker/kernel_code_policy.py.
 *   - Threads: no locks. Calls on different tables may run concurrently;
 *     calls on one table must be serialised by the caller.
 *   - Dependencies: none. The routines call only each other.
 *   - Stack: no routine, with the routines it calls, uses more than
 *     RANGE_TABLE_STACK_BUDGET bytes of stack, return addresses included,
 *     on x86 and x86-64, optimised or not. Kernel stacks are small
 *     (12 KiB on 32-bit Windows) and shared by the whole call path; the
 *     binary checks and the emulated runs measure builds against this figure.
 *   - Errors: every outcome is the signed 32-bit result; nothing is logged.
 *
 * A valid range is one whose length is non-zero and whose last value,
 * start + length - 1, does not pass 0xFFFFFFFF. Only valid ranges are stored.
 *
 *     static uint32_t Storage[RANGE_TABLE_SIZE(16) / sizeof(uint32_t)];
 *     RANGE_TABLE *Ports = (RANGE_TABLE *)Storage;
 *
 *     RangeTableInitialize(Ports, 16);
 *     RangeTableInsert(Ports, 0x3F8, 8);            // COM1
 *     RangeTableInsert(Ports, 0x2F8, 8);            // COM2
 *     int32_t Index = RangeTableFind(Ports, 0x3FD); // 1: {0x3F8, 0x3FF}
 *
 * Add entries only through RangeTableInsert; RangeTableFind relies on the
 * sort order it keeps. Entries are never removed: RangeTableInitialize
 * empties the whole table.
 *
 * This file has two parts: the interface, which a driver's code reads, and
 * after it the routines' contracts in ACSL, the notation of the Frama-C
 * analyser, which proofs read. The contracts are comments to a compiler.
 */
#ifndef RANGE_TABLE_H
#define RANGE_TABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef _MSC_VER
#pragma warning(push)
#pragma warning(disable : 4200) /* zero-sized array in struct */
#endif

/* One closed range. Every field is 32 bits on every target: 12 bytes. */
typedef struct _RANGE_ENTRY {
    uint32_t Start; /* first value of the range */
    uint32_t End;   /* last value of the range, inclusive */
    uint32_t Id;    /* slot the entry was first written to; kept when moved */
} RANGE_ENTRY;

/*
 * The table: an 8-byte header, then the entry slots in the same block.
 * Entries 0 to Count - 1 are in use; Count never exceeds Capacity.
 */
typedef struct _RANGE_TABLE {
    uint32_t Capacity;     /* slots the table may use; set by Initialize */
    uint32_t Count;        /* entries in use */
    RANGE_ENTRY Entries[]; /* at least Capacity slots, supplied by the caller */
} RANGE_TABLE;

#ifdef _MSC_VER
#pragma warning(pop)
#endif

/*
 * The layout above, which drivers and their tools share, checked by every
 * build that includes this header. Frama-C 25's C parser has no
 * _Static_assert, so its proofs skip the check.
 */
#ifdef __cplusplus
#define RANGE_TABLE_STATIC_ASSERT static_assert
#else
#define RANGE_TABLE_STATIC_ASSERT _Static_assert
#endif
#ifndef __FRAMAC__
RANGE_TABLE_STATIC_ASSERT(sizeof(RANGE_ENTRY) == 12, "RANGE_ENTRY is 12 bytes");
RANGE_TABLE_STATIC_ASSERT(sizeof(RANGE_TABLE) == 8, "RANGE_TABLE's header is 8 bytes");
RANGE_TABLE_STATIC_ASSERT(offsetof(RANGE_TABLE, Entries) == 8,
                          "Entries start right after the header");
#endif

/* The stack the routines may use at most, in bytes; see the overview. */
#define RANGE_TABLE_STACK_BUDGET 512

/* Bytes of storage for a table of Capacity slots. */
#define RANGE_TABLE_SIZE(Capacity) \
    (sizeof(RANGE_TABLE) + (Capacity) * sizeof(RANGE_ENTRY))

/*
 * Every routine trusts its caller: Table points to storage with room for at
 * least Table->Capacity entries, Count is at most Capacity, and only these
 * routines change the table. RangeTableAppend and RangeTableInsert also trust
 * Capacity to be at most 0x80000000, the most slots whose indices a signed
 * 32-bit result can hold; on a 32-bit target no larger table fits in memory.
 * Each routine's contract, in the second part of this file, states exactly
 * what it trusts, writes and returns.
 */

/**
 * RangeTableInitialize - make Table an empty table of Capacity slots.
 * @Table:    storage of at least RANGE_TABLE_SIZE(Capacity) bytes.
 * @Capacity: number of entry slots.
 *
 * Zeroes slots 0 to Capacity - 1 and touches no storage past them. Calling it
 * again empties the table.
 */
void RangeTableInitialize(RANGE_TABLE *Table, uint32_t Capacity);

/**
 * RangeTableAppend - write a range into the next free slot, unsorted.
 * @Table:  an initialised table.
 * @Start:  first value of the range.
 * @Length: number of values in the range.
 *
 * Return: the slot written, whose Id is that slot; -1 if the range is not
 * valid, tested first; 0 if the table is full. Nothing changes on -1 or on
 * a full table. A result of 0 is ambiguous: compare Count to tell them apart.
 * The building block of RangeTableInsert: on its own it leaves the table in
 * insertion order, which RangeTableFind does not expect.
 */
int32_t RangeTableAppend(RANGE_TABLE *Table, uint32_t Start, uint32_t Length);

/**
 * RangeCompareValue - place a value against one range, unsigned.
 * @Entry: the range.
 * @Value: the value.
 *
 * Return: -1 if Value lies below Start (whatever End is), else +1 if it lies
 * above End, else 0: the range holds it, both ends included.
 */
int32_t RangeCompareValue(const RANGE_ENTRY *Entry, uint32_t Value);

/**
 * RangeCompare - the table's sort order: by Start, then by End, unsigned.
 * @A: first range.
 * @B: second range.
 *
 * Return: -1, 0 or +1 as A sorts before, equal to, or after B; Id plays no part.
 */
int32_t RangeCompare(const RANGE_ENTRY *A, const RANGE_ENTRY *B);

/**
 * RangeTableFind - find an entry holding a value, by bisection.
 * @Table: a table in sort order.
 * @Value: the value to look up.
 *
 * Return: the index of an entry holding Value; -1 if the search finds none;
 * -2 if the table is empty. Overlap is neither prevented nor resolved: when
 * several entries hold Value, the result is the first that the bisection
 * probes, and -1 can hide an entry it does not probe. In a table whose
 * entries do not overlap, -1 means that none holds Value.
 */
int32_t RangeTableFind(const RANGE_TABLE *Table, uint32_t Value);

/**
 * RangeTableFindInsertPosition - where the last entry belongs.
 * @Table: a table whose entries before the last one are in sort order.
 *
 * Return: the index, from 0 to Count - 1, at which the last entry must stand
 * to keep the sort order, after any entries equal to it; 0 when Count is 0.
 */
uint32_t RangeTableFindInsertPosition(const RANGE_TABLE *Table);

/**
 * RangeTableInsert - add a range and keep the table in sort order.
 * @Table:  a table in sort order.
 * @Start:  first value of the range.
 * @Length: number of values in the range.
 *
 * Appends the range (see RangeTableAppend) and moves it down into place,
 * after any equal entries; the entries above it move up one slot, with
 * their Id.
 *
 * Return: the index at which the new entry stands; -1 if the range is not
 * valid; 0 if the table is full (compare Count to tell this from index 0).
 * Nothing changes on -1 or on a full table.
 */
int32_t RangeTableInsert(RANGE_TABLE *Table, uint32_t Start, uint32_t Length);

/*
 * The contracts.
 *
 * Each routine is declared again below with its contract: requires (what it
 * trusts), assigns (all it may change), ensures (what holds on return), per
 * case where the cases differ. scripts/prove.sh proves the source against
 * them, and a driver's own calls can be proved from them; the analyser
 * joins a routine's contract to its declaration above. Each clause has a
 * name, by which proofs and reviews point at it; "assigns frame: \empty" is
 * "assigns \nothing", which Frama-C 25 takes no name before. The contracts
 * use the definitions that follow; "sorts before" is RangeCompare's order.
 */

/*@
  // Entry e holds value v: Start <= v <= End. A wrapped entry holds none.
  predicate RangeHolds{L}(RANGE_ENTRY *e, integer v) =
    e->Start <= v <= e->End;

  // Entry a sorts before entry b: RangeCompare(a, b) is -1.
  predicate RangeBefore{L}(RANGE_ENTRY *a, RANGE_ENTRY *b) =
    a->Start < b->Start || (a->Start == b->Start && a->End < b->End);

  // Entries 0 to n - 1 are in sort order: none sorts before an earlier one.
  predicate RangeSorted{L}(RANGE_TABLE *t, integer n) =
    \forall integer i, j; 0 <= i < j < n ==>
      t->Entries[i].Start < t->Entries[j].Start ||
      (t->Entries[i].Start == t->Entries[j].Start &&
       t->Entries[i].End <= t->Entries[j].End);

  // No two of entries 0 to n - 1 overlap: each ends below the start of
  // every later one.
  predicate RangeDisjoint{L}(RANGE_TABLE *t, integer n) =
    \forall integer i, j; 0 <= i < j < n ==>
      t->Entries[i].End < t->Entries[j].Start;

  // The valid range of the overview.
  predicate RangeValid(integer start, integer length) =
    length != 0 && start + length - 1 <= 0xFFFFFFFF;

  // What every routine trusts about Table. The header fields and the slots
  // are named apart: the analyser cannot state validity of a structure that
  // ends in an array of unstated size as a whole.
  predicate RangeTableReadable{L}(RANGE_TABLE *t) =
    \valid_read(&t->Capacity) && \valid_read(&t->Count) &&
    t->Count <= t->Capacity &&
    \valid_read(t->Entries + (0 .. t->Capacity - 1));

  // The same, for the routines that write the table.
  predicate RangeTableWritable{L}(RANGE_TABLE *t) =
    \valid(&t->Capacity) && \valid(&t->Count) &&
    t->Count <= t->Capacity &&
    \valid(t->Entries + (0 .. t->Capacity - 1));

  // Count, and every slot of the table up to and including entry Count, are
  // the same in states A and B.
  predicate RangeTableUnchanged{A, B}(RANGE_TABLE *t) =
    \at(t->Count, A) == \at(t->Count, B) &&
    \forall integer i; 0 <= i <= \at(t->Count, A) && i < \at(t->Capacity, A) ==>
      \at(t->Entries[i], A) == \at(t->Entries[i], B);

  // The entry that RangeTableFind's bisection settles on among entries lo
  // to end - 1: it probes the middle one, (lo + end - 1) / 2 rounded down,
  // goes on below it if v lies below its Start, above it if v lies above its
  // End, and stops there otherwise; -1 once no entries are left.
  logic integer RangeBisect{L}(RANGE_TABLE *t, integer v, integer lo, integer end) =
    lo >= end ? -1 :
    v < t->Entries[(lo + end - 1) / 2].Start ?
      RangeBisect(t, v, lo, (lo + end - 1) / 2) :
    v > t->Entries[(lo + end - 1) / 2].End ?
      RangeBisect(t, v, (lo + end - 1) / 2 + 1, end) :
    (lo + end - 1) / 2;
*/

/*@
  requires header: \valid(&Table->Capacity) && \valid(&Table->Count);
  requires slots: \valid(Table->Entries + (0 .. Capacity - 1));
  assigns frame: Table->Capacity, Table->Count, Table->Entries[0 .. Capacity - 1];
  ensures empty: Table->Capacity == Capacity && Table->Count == 0;
  ensures zeroed: \forall integer i; 0 <= i < Capacity ==>
    Table->Entries[i].Start == 0 && Table->Entries[i].End == 0 &&
    Table->Entries[i].Id == 0;
*/
void RangeTableInitialize(RANGE_TABLE *Table, uint32_t Capacity);

/*@
  requires writable: RangeTableWritable(Table);
  requires indexable: Table->Capacity <= 0x80000000;
  // Slot Count if the table has room, else none. With the ensures below,
  // this also says that nothing changes on -1 or on a full table.
  assigns frame: Table->Count,
          Table->Entries[Table->Count .. \min(Table->Count, Table->Capacity - 1)];

  behavior invalid:
    assumes !RangeValid(Start, Length);
    ensures result: \result == -1;
    ensures count_kept: Table->Count == \old(Table->Count);
    ensures slot_kept: Table->Count < Table->Capacity ==>
      Table->Entries[Table->Count] == \old(Table->Entries[Table->Count]);
  behavior full:
    assumes RangeValid(Start, Length) && Table->Count >= Table->Capacity;
    ensures result: \result == 0;
    ensures count_kept: Table->Count == \old(Table->Count);
  behavior appended:
    assumes RangeValid(Start, Length) && Table->Count < Table->Capacity;
    ensures result: \result == \old(Table->Count);
    ensures count: Table->Count == \old(Table->Count) + 1;
    ensures start: Table->Entries[\result].Start == Start;
    ensures end: Table->Entries[\result].End == Start + Length - 1;
    ensures id: Table->Entries[\result].Id == \result;
  complete behaviors;
  disjoint behaviors;
*/
int32_t RangeTableAppend(RANGE_TABLE *Table, uint32_t Start, uint32_t Length);

/*@
  requires readable: \valid_read(Entry);
  assigns frame: \empty;
  ensures order: \result == (Value < Entry->Start ? -1 : Value > Entry->End ? 1 : 0);
*/
int32_t RangeCompareValue(const RANGE_ENTRY *Entry, uint32_t Value);

/*@
  requires readable: \valid_read(A) && \valid_read(B);
  assigns frame: \empty;
  ensures order: \result == (A->Start < B->Start ? -1 : A->Start > B->Start ? 1 :
                      A->End < B->End ? -1 : A->End > B->End ? 1 : 0);
*/
int32_t RangeCompare(const RANGE_ENTRY *A, const RANGE_ENTRY *B);

/*@
  requires readable: RangeTableReadable(Table);
  assigns frame: \empty;
  ensures empty: \result == -2 <==> Table->Count == 0;
  ensures bisection: 0 < Table->Count <= 0x80000000 ==>
    \result == RangeBisect(Table, Value, 0, Table->Count);
  ensures unindexable: Table->Count > 0x80000000 ==> \result == -1;
  ensures bounds: -2 <= \result < Table->Count;
  ensures holds: \result >= 0 ==> RangeHolds(Table->Entries + \result, Value);
  ensures none: \result == -1 && Table->Count <= 0x80000000 &&
          RangeSorted(Table, Table->Count) &&
          RangeDisjoint(Table, Table->Count) ==>
    \forall integer i; 0 <= i < Table->Count ==>
      !RangeHolds(Table->Entries + i, Value);
*/
int32_t RangeTableFind(const RANGE_TABLE *Table, uint32_t Value);

/*@
  requires readable: RangeTableReadable(Table);
  assigns frame: \empty;
  ensures short: Table->Count <= 1 ==> \result == 0;
  ensures bounds: Table->Count >= 1 ==> \result <= Table->Count - 1;
  ensures placed: Table->Count >= 2 && RangeSorted(Table, Table->Count - 1) ==>
    (\forall integer i; 0 <= i < \result ==>
      !RangeBefore(Table->Entries + (Table->Count - 1), Table->Entries + i)) &&
    (\forall integer i; \result <= i < Table->Count - 1 ==>
      RangeBefore(Table->Entries + (Table->Count - 1), Table->Entries + i));
*/
uint32_t RangeTableFindInsertPosition(const RANGE_TABLE *Table);

/*@
  requires writable: RangeTableWritable(Table);
  requires indexable: Table->Capacity <= 0x80000000;
  // Slots 0 to Count if the table has room, else 0 to Count - 1.
  assigns frame: Table->Count,
          Table->Entries[0 .. \min(Table->Count, Table->Capacity - 1)];

  // Nothing changes: Count and every slot it may write keep their values.
  behavior invalid:
    assumes !RangeValid(Start, Length);
    ensures result: \result == -1;
    ensures unchanged: RangeTableUnchanged{Old, Here}(Table);
  behavior full:
    assumes RangeValid(Start, Length) && Table->Count >= Table->Capacity;
    ensures result: \result == 0;
    ensures unchanged: RangeTableUnchanged{Old, Here}(Table);
  behavior inserted:
    assumes RangeValid(Start, Length) && Table->Count < Table->Capacity;
    ensures count: Table->Count == \old(Table->Count) + 1;
    ensures bounds: 0 <= \result < Table->Count;
    ensures start: Table->Entries[\result].Start == Start;
    ensures end: Table->Entries[\result].End == Start + Length - 1;
    ensures id: Table->Entries[\result].Id == \old(Table->Count);
    ensures below: \forall integer i; 0 <= i < \result ==>
      Table->Entries[i] == \old(Table->Entries[i]);
    ensures moved_up: \forall integer i; \result < i < Table->Count ==>
      Table->Entries[i] == \old(Table->Entries[i - 1]);
    ensures sorted: \old(RangeSorted(Table, Table->Count)) ==>
      RangeSorted(Table, Table->Count) &&
      (\forall integer i; 0 <= i < \result ==>
        !RangeBefore(Table->Entries + \result, Table->Entries + i)) &&
      (\forall integer i; \result < i < Table->Count ==>
        RangeBefore(Table->Entries + \result, Table->Entries + i));
  complete behaviors;
  disjoint behaviors;
*/
int32_t RangeTableInsert(RANGE_TABLE *Table, uint32_t Start, uint32_t Length);

#ifdef __cplusplus
}
#endif

#endif /* RANGE_TABLE_H */
