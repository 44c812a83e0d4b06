// The range table routines. Kernel code: no allocation, no locks, no calls
// outside this file, general registers only. The source keeps these
// guarantees itself, below, so that they hold in a driver's own build
// whatever optimisation and code-generation flags it uses.

#include "range_table.h"

// RANGE_TABLE_CODE marks each routine with what kernel code needs:
//
//   - placement in the pageable code section "PAGE";
//   - no call the compiler invents: no memset or memmove for the zeroing and
//     moving loops, no stack-protector (/GS) check;
//   - general registers only: 32-bit Windows kernel code may not touch x87,
//     MMX or SSE state without saving it first;
//   - no jump table, whose indirect jump leaves the routine's own code;
//   - no stack probe: frames stay far below a page (RANGE_TABLE_STACK_BUDGET).
//
// The always-inlined helper is marked RANGE_TABLE_CODE RANGE_TABLE_INLINE:
// it has the same options as the routines it is inlined into (GCC inlines
// only between functions of compatible target options), and were it ever
// emitted on its own, it would still be kernel code in PAGE.
//
// What a build asks for on purpose is left alone: instrumentation
// (sanitizers, coverage, profiling) and return or indirect-branch thunks add
// calls by design, and the project's own instrumented builds measure these
// routines as they are.
//
// A build that defines RANGE_TABLE_CODE itself replaces all of this; the
// binary checks do so once, to show that they catch ordinary code.
#if defined(RANGE_TABLE_CODE)
// Supplied by the build.
#elif defined(__FRAMAC__)
// The prover's C parser knows the section attribute but not every code
// generation attribute the compilers get here.
#define RANGE_TABLE_CODE __attribute__((section("PAGE")))
#elif defined(__clang__) && (defined(__i386__) || defined(__x86_64__))
// Clang, and clang-cl, which takes the same attributes. Clang has none
// against jump tables; nothing here is a switch, and the checks would see one.
#define RANGE_TABLE_CODE                                                     \
    __attribute__((section("PAGE"),                                          \
                   no_builtin,         /* no memset, memmove or memcpy */    \
                   no_stack_protector, /* no stack-protector or /GS check */ \
                   target("no-x87,no-mmx,no-sse"))) /* also SSE2 and AVX */
#elif defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
// GCC, including MinGW-w64. Its manual reserves optimize for debugging;
// these two options give the same code as on the command line.
#define RANGE_TABLE_CODE                                                     \
    __attribute__((section("PAGE"),                                          \
                   no_stack_protector,                   /* GCC 11 on */     \
                   target("general-regs-only"),                              \
                   optimize("no-tree-loop-distribute-patterns", /* memset */ \
                            "no-jump-tables")))
#elif defined(_MSC_VER)
// The Microsoft compiler has no per-function control of vector registers or
// of loops turned into memset and memmove calls: an x86 driver build must
// pass /arch:IA32 itself.
#define RANGE_TABLE_CODE                                                     \
    __declspec(code_seg("PAGE"))                                             \
    __declspec(safebuffers) /* no /GS check */
#else
// Port I/O drivers run on x86 and x86-64; elsewhere, define RANGE_TABLE_CODE.
#error "No known way to keep the range table routines kernel code here."
#endif

#if defined(__FRAMAC__)
#define RANGE_TABLE_INLINE static inline
#elif defined(_MSC_VER)
#define RANGE_TABLE_INLINE static __forceinline
#else
#define RANGE_TABLE_INLINE static inline __attribute__((always_inline))
#endif

#if defined(__GNUC__) || defined(__clang__)
// Copies one Type-sized word between any 4-byte aligned addresses. The
// compiler turns it into one load and one store of a general register,
// never a call.
#define RangeTableCopyWord(Type, To, From)               \
    do {                                                 \
        Type Word_;                                      \
        __builtin_memcpy(&Word_, (From), sizeof(Word_)); \
        __builtin_memcpy((To), &Word_, sizeof(Word_));   \
    } while (0)
#endif

// Tables of more entries than this (48 KiB) are taken not to fit in the
// first-level cache.
static const uint32_t CachedCount = 4096;

// The largest entry count whose indices a signed 32-bit result can hold.
static const uint32_t MaximumIndexableCount = 0x80000000u;

RANGE_TABLE_CODE
void RangeTableInitialize(RANGE_TABLE *Table, uint32_t Capacity)
{
    Table->Capacity = Capacity;
    Table->Count = 0;
    /*@ loop invariant 0 <= i <= Capacity;
        loop invariant \forall integer k; 0 <= k < i ==>
          Table->Entries[k].Start == 0 && Table->Entries[k].End == 0 &&
          Table->Entries[k].Id == 0;
        loop assigns i, Table->Entries[0 .. Capacity - 1];
        loop variant Capacity - i;
    */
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
    // -1 below Start (whatever End is), else +1 above End, else 0; written
    // without branches for the bisection, which cannot predict them.
    int32_t below = Value < Entry->Start;
    int32_t above = Value > Entry->End;
    return -below | above;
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

// What both bisections below keep: on sorted entries of which no two
// overlap, no entry below lo or from end up to count holds the value.
/*@ predicate RangeMissedOutside{L}(RANGE_TABLE *t, integer count,
                                   integer lo, integer end, integer v) =
      RangeSorted(t, count) && RangeDisjoint(t, count) ==>
        \forall integer i; 0 <= i < lo || end <= i < count ==>
          !RangeHolds(t->Entries + i, v);
*/

// The branch-free bisection below selects its next bounds with masks.
/*@ lemma RangeTableMaskKeeps:
      \forall integer x; 0 <= x <= 0xFFFFFFFF ==> (0xFFFFFFFF & x) == x;
*/

RANGE_TABLE_CODE
int32_t RangeTableFind(const RANGE_TABLE *Table, uint32_t Value)
{
    uint32_t count = Table->Count;
    if (count == 0) {
        return -2;
    }
    if (count > MaximumIndexableCount) {
        return -1;
    }
    // Classic inclusive bisection, lo..hi with mid = (lo + hi) >> 1, kept
    // as lo..end with end = hi + 1 so that nothing can overflow: both bounds
    // stay within 0..0x80000000 and lo + end - 1 fits in 32 bits. Both loops
    // below probe exactly these midpoints; they differ only in how they
    // make the processor wait for memory.
    uint32_t lo = 0;
    uint32_t end = count;

    // In a table larger than the first-level cache the deeper probes miss
    // it, and the lookup waits on memory. Branches let the processor run
    // ahead into the next probe while one is outstanding; choosing the side
    // without a branch, as below, would make every miss wait for the last.
    // The comparison is RangeCompareValue's, spelt out as branches: the one
    // that goes left waits for Start alone, where the routine's branch-free
    // result would wait for End and the arithmetic joining the two, and a
    // wrong guess would come to light later.
    if (count > CachedCount) {
        /*@ loop invariant 0 <= lo <= end <= count;
            loop invariant RangeMissedOutside(Table, count, lo, end, Value);
            loop assigns lo, end;
            loop variant end - lo;
        */
        while (lo < end) {
            uint32_t mid = (lo + end - 1) >> 1;
            //@ assert lo <= mid < end && mid == (lo + end - 1) / 2;
            const RANGE_ENTRY *entry = &Table->Entries[mid];
            if (Value < entry->Start) {
                /*@ assert RangeSorted(Table, count) ==>
                      \forall integer i; mid <= i < count ==>
                        !RangeHolds(Table->Entries + i, Value);
                */
                end = mid;
            } else if (Value > entry->End) {
                /*@ assert RangeDisjoint(Table, count) ==>
                      \forall integer i; 0 <= i <= mid ==>
                        !RangeHolds(Table->Entries + i, Value);
                */
                lo = mid + 1;
            } else {
                return (int32_t)mid;
            }
        }
        return -1;
    }

    // Within the cache the cost is the mispredicted branch, as each step
    // is a coin toss: choose the side without one.
    /*@ loop invariant 0 <= lo <= end <= count;
        loop invariant RangeMissedOutside(Table, count, lo, end, Value);
        loop assigns lo, end;
        loop variant end - lo;
    */
    while (lo < end) {
        uint32_t mid = (lo + end - 1) >> 1;
        //@ assert lo <= mid < end && mid == (lo + end - 1) / 2;
        int32_t r = RangeCompareValue(&Table->Entries[mid], Value);
        if (r == 0) {
            return (int32_t)mid;
        }
        uint32_t right = 0u - (uint32_t)(r > 0);
        /*@ assert mask: r > 0 ==>
              ((lo & (uint32_t)~right) | ((uint32_t)(mid + 1) & right)) == mid + 1 &&
              ((end & right) | (mid & (uint32_t)~right)) == end;
        */
        /*@ assert mask: r <= 0 ==>
              ((lo & (uint32_t)~right) | ((uint32_t)(mid + 1) & right)) == lo &&
              ((end & right) | (mid & (uint32_t)~right)) == mid;
        */
        lo = (lo & ~right) | ((mid + 1) & right);
        end = (end & right) | (mid & ~right);
    }
    return -1;
}

RANGE_TABLE_CODE
uint32_t RangeTableFindInsertPosition(const RANGE_TABLE *Table)
{
    uint32_t count = Table->Count;
    if (count <= 1) {
        return 0;
    }
    const RANGE_ENTRY *key = &Table->Entries[count - 1];
    uint32_t lo = 0;
    uint32_t hi = count - 1;
    /*@ loop invariant 0 <= lo <= hi <= count - 1;
        loop invariant RangeSorted(Table, count - 1) ==>
          \forall integer i; 0 <= i < lo ==> !RangeBefore(key, Table->Entries + i);
        loop invariant RangeSorted(Table, count - 1) ==>
          \forall integer i; hi <= i < count - 1 ==> RangeBefore(key, Table->Entries + i);
        loop assigns lo, hi;
        loop variant hi - lo;
    */
    while (lo < hi) {
        // The floor of (lo + hi) / 2 without forming lo + hi.
        uint32_t mid = lo + (hi - lo) / 2;
        if (RangeCompare(&Table->Entries[mid], key) > 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return hi;
}

// Moves the Count entries from First up one slot, top down. Always inlined
// into its caller, so that it is no routine of its own.
// For the proof, the ghost arguments name First as entry Pos of the array
// Base, so that the result is stated in the caller's own indices.
/*@ requires \valid(First + (0 .. Count));
    requires First == Base + Pos;
    assigns First[1 .. Count];
    ensures \forall integer i; Pos < i <= Pos + Count ==>
      Base[i] == \old(Base[i - 1]);
*/
RANGE_TABLE_CODE RANGE_TABLE_INLINE
void RangeTableMoveUp(RANGE_ENTRY *First, uint32_t Count)
    /*@ ghost (RANGE_ENTRY *Base, uint32_t Pos) */
{
#if (defined(__GNUC__) || defined(__clang__)) && UINTPTR_MAX > 0xFFFFFFFFu && \
    !defined(RANGE_TABLE_MOVE_BY_ENTRY)
    // On a 64-bit machine the block goes as 8-byte words, stored to 8-byte
    // aligned addresses, eight to a step: 1.5 stores an entry instead of the
    // 2 an entry-by-entry copy takes. Each word is read 12 bytes below where
    // it lands and below every word stored so far, so nothing is read after
    // it has been overwritten.
    const unsigned char *from = (const unsigned char *)First;
    unsigned char *to = (unsigned char *)(First + 1);
    uintptr_t left = (uintptr_t)Count * sizeof(RANGE_ENTRY);
    if (((uintptr_t)(to + left) & 7) != 0) {
        left -= 4;
        RangeTableCopyWord(uint32_t, to + left, from + left);
    }
    while (left >= 64) {
        left -= 64;
        RangeTableCopyWord(uint64_t, to + left + 56, from + left + 56);
        RangeTableCopyWord(uint64_t, to + left + 48, from + left + 48);
        RangeTableCopyWord(uint64_t, to + left + 40, from + left + 40);
        RangeTableCopyWord(uint64_t, to + left + 32, from + left + 32);
        RangeTableCopyWord(uint64_t, to + left + 24, from + left + 24);
        RangeTableCopyWord(uint64_t, to + left + 16, from + left + 16);
        RangeTableCopyWord(uint64_t, to + left + 8, from + left + 8);
        RangeTableCopyWord(uint64_t, to + left, from + left);
    }
    while (left >= 8) {
        left -= 8;
        RangeTableCopyWord(uint64_t, to + left, from + left);
    }
    if (left != 0) {
        RangeTableCopyWord(uint32_t, to, from);
    }
#else
    // On a 32-bit target an entry is three aligned 4-byte words whichever
    // way it goes, and this loop issues nothing but their loads and stores.
    /*@ loop invariant 0 <= i <= Count;
        loop invariant \forall integer k; Pos + i < k <= Pos + Count ==>
          Base[k] == \at(Base[k - 1], Pre);
        loop invariant \forall integer k; Pos <= k <= Pos + i ==>
          Base[k] == \at(Base[k], Pre);
        loop assigns i, First[1 .. Count];
        loop variant i;
    */
    for (uint32_t i = Count; i > 0; i--) {
        First[i] = First[i - 1];
    }
#endif
}

RANGE_TABLE_CODE
int32_t RangeTableInsert(RANGE_TABLE *Table, uint32_t Start, uint32_t Length)
{
    int32_t r = RangeTableAppend(Table, Start, Length);
    if (r <= 0) {
        return r;
    }
    // The assertions in the rest of this routine are steps of its proof:
    // which entries each step leaves alone, and where the others came from.
    /*@ assert \forall integer i; 0 <= i < Table->Count - 1 ==>
          Table->Entries[i] == \at(Table->Entries[i], Pre);
    */
    /*@ assert \at(RangeSorted(Table, Table->Count), Pre) ==>
          RangeSorted(Table, Table->Count - 1);
    */
    uint32_t pos = RangeTableFindInsertPosition(Table);
    uint32_t last = Table->Count - 1;
    if (pos == last) {
        /*@ assert \at(RangeSorted(Table, Table->Count), Pre) ==>
              RangeSorted(Table, Table->Count);
        */
        return (int32_t)pos;
    }
    RANGE_ENTRY saved = Table->Entries[last];
    //@ assert saved.Start == Start && saved.End == Start + Length - 1 && saved.Id == last;
    RangeTableMoveUp(&Table->Entries[pos], last - pos) /*@ ghost (Table->Entries, pos) */;
    /*@ assert \forall integer i; pos < i <= last ==>
          Table->Entries[i] == \at(Table->Entries[i - 1], Pre);
    */
    /*@ ghost Moved: ; */
    Table->Entries[pos] = saved;
    /*@ assert \forall integer i; 0 <= i < pos ==>
          Table->Entries[i] == \at(Table->Entries[i], Pre);
    */
    /*@ assert \forall integer i; pos < i <= last ==>
          Table->Entries[i] == \at(Table->Entries[i], Moved);
    */
    /*@ assert \forall integer i; pos < i <= last ==>
          Table->Entries[i] == \at(Table->Entries[i - 1], Pre);
    */
    /*@ assert \at(RangeSorted(Table, Table->Count), Pre) ==>
          (\forall integer i; 0 <= i < pos ==>
            !RangeBefore(Table->Entries + pos, Table->Entries + i)) &&
          (\forall integer i; pos < i <= last ==>
            RangeBefore(Table->Entries + pos, Table->Entries + i));
    */
    /*@ assert \at(RangeSorted(Table, Table->Count), Pre) ==>
          RangeSorted(Table, Table->Count);
    */
    return (int32_t)pos;
}
