// The plain form: signed inclusive bisection with an early exit, a branching
// comparison, and an entry-by-entry move. Built with the same guarantees as
// the shipped routines, so that the difference is the code alone. Append has
// no fast path and is the routine's own text: a copy here, so that the plain
// insertion inlines it as the shipped one does, and pays no extra call.
#include "baselines.h"

static int32_t PlainRangeCompareValue(const RANGE_ENTRY *Entry, uint32_t Value)
{
    if (Value < Entry->Start) {
        return -1;
    }
    if (Value > Entry->End) {
        return 1;
    }
    return 0;
}

static int32_t PlainRangeCompare(const RANGE_ENTRY *A, const RANGE_ENTRY *B)
{
    if (A->Start < B->Start) {
        return -1;
    }
    if (A->Start > B->Start) {
        return 1;
    }
    if (A->End < B->End) {
        return -1;
    }
    if (A->End > B->End) {
        return 1;
    }
    return 0;
}

int32_t PlainRangeTableFind(const RANGE_TABLE *Table, uint32_t Value)
{
    if (Table->Count == 0) {
        return -2;
    }
    int32_t lo = 0;
    int32_t hi = (int32_t)(Table->Count - 1);
    while (lo <= hi) {
        int32_t mid = (lo + hi) >> 1;
        int32_t r = PlainRangeCompareValue(&Table->Entries[mid], Value);
        if (r == 0) {
            return mid;
        }
        if (r > 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return -1;
}

static int32_t PlainRangeTableAppend(RANGE_TABLE *Table, uint32_t Start, uint32_t Length)
{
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

static uint32_t PlainRangeTableFindInsertPosition(const RANGE_TABLE *Table)
{
    if (Table->Count <= 1) {
        return 0;
    }
    const RANGE_ENTRY *key = &Table->Entries[Table->Count - 1];
    uint32_t lo = 0;
    uint32_t hi = Table->Count - 1;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (PlainRangeCompare(&Table->Entries[mid], key) > 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return hi;
}

int32_t PlainRangeTableInsert(RANGE_TABLE *Table, uint32_t Start, uint32_t Length)
{
    int32_t r = PlainRangeTableAppend(Table, Start, Length);
    if (r <= 0) {
        return r;
    }
    uint32_t pos = PlainRangeTableFindInsertPosition(Table);
    uint32_t last = Table->Count - 1;
    if (pos == last) {
        return (int32_t)pos;
    }
    RANGE_ENTRY saved = Table->Entries[last];
    for (uint32_t i = last; i > pos; i--) {
        Table->Entries[i] = Table->Entries[i - 1];
    }
    Table->Entries[pos] = saved;
    return (int32_t)pos;
}

void StoreWords(uintptr_t *Words, uintptr_t Count, uintptr_t Value)
{
    uintptr_t left = Count;
    while (left >= 8) {
        left -= 8;
        Words[left + 7] = Value;
        Words[left + 6] = Value;
        Words[left + 5] = Value;
        Words[left + 4] = Value;
        Words[left + 3] = Value;
        Words[left + 2] = Value;
        Words[left + 1] = Value;
        Words[left] = Value;
    }
    while (left > 0) {
        left--;
        Words[left] = Value;
    }
}

