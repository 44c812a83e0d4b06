// The range table routines. Kernel code: no allocation, no locks, no calls
// outside this file, no floating-point or vector registers. The build compiles
// this file with flags that keep the compiler from adding such calls or
// registers on its own, and the tests check the linked code.

#include "range_table.h"

// Places a routine in the pageable code section "PAGE".
#if defined(_MSC_VER)
#define RANGE_TABLE_CODE __declspec(code_seg("PAGE"))
#elif defined(__GNUC__)
#define RANGE_TABLE_CODE __attribute__((section("PAGE")))
#else
#error "No way to place the range table routines in the PAGE section."
#endif

// The largest entry count whose indices a signed 32-bit result can hold.
static const uint32_t MaximumIndexableCount = 0x80000000u;

RANGE_TABLE_CODE
void RangeTableInitialize(RANGE_TABLE *Table, uint32_t Capacity)
{
    Table->Capacity = Capacity;
    Table->Count = 0;
    for (uint32_t i = 0; i < Capacity; i++) {
        Table->Entries[i].Start = 0;
        Table->Entries[i].End = 0;
        Table->Entries[i].Id = 0;
    }
}

RANGE_TABLE_CODE
int32_t RangeTableAppend(RANGE_TABLE *Table, uint32_t Start, uint32_t Length)
{
    // Length - 1 > 0xFFFFFFFF - Start is Start + Length - 1 passing the top
    // of the value space, written so that it cannot wrap itself.
    if (Length == 0 || Length - 1 > UINT32_MAX - Start) {
        return -1;
    }
    if (Table->Count >= Table->Capacity) {
        return 0;
    }
    uint32_t i = Table->Count;
    Table->Count = i + 1;
    Table->Entries[i].Start = Start;
    Table->Entries[i].End = Start + (Length - 1);
    Table->Entries[i].Id = i;
    return (int32_t)i;
}

RANGE_TABLE_CODE
int32_t RangeCompareValue(const RANGE_ENTRY *Entry, uint32_t Value)
{
    if (Value < Entry->Start) {
        return -1;
    }
    if (Value > Entry->End) {
        return 1;
    }
    return 0;
}

RANGE_TABLE_CODE
int32_t RangeCompare(const RANGE_ENTRY *A, const RANGE_ENTRY *B)
{
    if (A->Start != B->Start) {
        return A->Start < B->Start ? -1 : 1;
    }
    if (A->End != B->End) {
        return A->End < B->End ? -1 : 1;
    }
    return 0;
}

RANGE_TABLE_CODE
int32_t RangeTableFind(const RANGE_TABLE *Table, uint32_t Value)
{
    uint32_t Count = Table->Count;
    if (Count == 0) {
        return -2;
    }
    if (Count > MaximumIndexableCount) {
        return -1;
    }
    // Classic inclusive bisection, lo..hi with mid = (lo + hi) >> 1, kept
    // as lo..end with end = hi + 1 so that nothing can overflow: both bounds
    // stay within 0..0x80000000 and lo + end - 1 fits in 32 bits.
    uint32_t lo = 0;
    uint32_t end = Count;
    while (lo < end) {
        uint32_t mid = (lo + end - 1) >> 1;
        int32_t r = RangeCompareValue(&Table->Entries[mid], Value);
        if (r == 0) {
            return (int32_t)mid;
        }
        if (r > 0) {
            lo = mid + 1;
        } else {
            end = mid;
        }
    }
    return -1;
}

RANGE_TABLE_CODE
uint32_t RangeTableFindInsertPosition(const RANGE_TABLE *Table)
{
    uint32_t Count = Table->Count;
    if (Count <= 1) {
        return 0;
    }
    const RANGE_ENTRY *Key = &Table->Entries[Count - 1];
    uint32_t lo = 0;
    uint32_t hi = Count - 1;
    while (lo < hi) {
        // The floor of (lo + hi) / 2 without forming lo + hi.
        uint32_t mid = lo + (hi - lo) / 2;
        if (RangeCompare(&Table->Entries[mid], Key) > 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return hi;
}

RANGE_TABLE_CODE
int32_t RangeTableInsert(RANGE_TABLE *Table, uint32_t Start, uint32_t Length)
{
    int32_t r = RangeTableAppend(Table, Start, Length);
    if (r <= 0) {
        return r;
    }
    uint32_t pos = RangeTableFindInsertPosition(Table);
    uint32_t last = Table->Count - 1;
    if (pos == last) {
        return (int32_t)pos;
    }
    RANGE_ENTRY Saved = Table->Entries[last];
    for (uint32_t i = last; i > pos; i--) {
        Table->Entries[i] = Table->Entries[i - 1];
    }
    Table->Entries[pos] = Saved;
    return (int32_t)pos;
}
