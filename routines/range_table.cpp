// The range table routines: kernel code, as the header's overview promises.
// The source keeps that promise itself, below, so that it holds in a
// driver's own build whatever optimisation and code-generation flags it
// uses, and refuses to compile where the compiler would not keep it; the
// binary checks hold the machine code of the project's console, driver and
// DLL, and of the routines compiled alone by many compilers, to the
// kernel-code rules (checker/kernel_code_policy.py).

#include "range_table.h"

// RANGE_TABLE_CODE marks each routine with what the kernel-code rules need
// of the compiler: placement in the pageable code section "PAGE", no call
// it invents (memset or memmove for the zeroing and moving loops, a
// stack-protector or /GS check), no vector register, no jump table, and no
// stack probe, since frames stay far below a page (RANGE_TABLE_STACK_BUDGET).
//
// The always-inlined helper is marked RANGE_TABLE_CODE RANGE_TABLE_INLINE:
// it has the same options as the routine it is inlined into (GCC inlines
// only between functions of compatible target options), and were it ever
// emitted on its own, it would still be kernel code in PAGE.
//
// What a build asks for on purpose is left alone: instrumentation
// (sanitizers, coverage, profiling) and return or indirect-branch thunks add
// calls by design, and the project's own instrumented builds measure these
// routines as they are.
//
// A build that defines RANGE_TABLE_CODE itself replaces all of this; the
// binary checks do so to show that they catch ordinary code.
#if defined(RANGE_TABLE_CODE)
// Supplied by the build.
#elif defined(__FRAMAC__)
// The prover's C parser knows the section attribute but not every code
// generation attribute the compilers get here.
#define RANGE_TABLE_CODE __attribute__((section("PAGE")))
#elif defined(__clang__) && (defined(__i386__) || defined(__x86_64__))
// Clang, and clang-cl, which takes the same attributes. Clang has none
// against jump tables; nothing here is a switch, and the checks would see one.
//
// general-regs-only is clang's own name for the whole set: it turns off
// x87, MMX and SSE, and with SSE every extension that builds on it, all of
// AVX and AVX-512 included, so an extension added later is off too as long
// as clang records SSE among its prerequisites. Two features escape it.
//
// AVX10: clang 18 and later apply a build's AVX10 flags after every other
// feature, a function's own included, and they bring AVX-512 and SSE back.
// No target attribute turns them off again, nor does -mno-avx10.1-256 after
// them, so an AVX10 build (-march=native on a processor that has it, say)
// stops here. A build that enables AVX10 and then turns it off passes this
// test with the features it brought still on; the binary checks, which
// compile the routines alone with each flag and -march the installed
// compilers know, catch that and any later feature clang handles the same
// way.
//
// APX (-mapxf, or a -march that has it) adds the general registers r16 to
// r31, which a kernel saves only with the extended processor state, as it
// saves vector registers: they are not among the 16 the routines promise.
// Clang 19 uses them exactly where it defines __EGPR__, and no-egpr turns
// them off for the routine; clang 14 knows no such name. GCC 14 defines
// __APX_F__ under -mapxf and uses r16 to r31 whatever the routine's target
// attribute says (no-apxf is accepted and changes nothing), so an APX build
// under GCC stops there instead. GCC 14's -mapx-features=egpr without
// -mapxf uses them too and defines no macro at all: nothing here sees it,
// and only the binary checks catch it.
#if defined(__AVX10_1__)
#error "Clang lets AVX10 override the routines' target attribute and use vector registers: compile range_table.cpp without AVX10."
#endif
#if defined(__EGPR__)
#define RANGE_TABLE_TARGET target("general-regs-only,no-egpr")
#else
#define RANGE_TABLE_TARGET target("general-regs-only")
#endif
#define RANGE_TABLE_CODE                                                     \
    __attribute__((section("PAGE"),                                          \
                   no_builtin,         /* no memset, memmove or memcpy */    \
                   no_stack_protector, /* no stack-protector or /GS check */ \
                   RANGE_TABLE_TARGET))
#elif defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
// GCC, including MinGW-w64. Its manual reserves optimize for debugging;
// these two options give the same code as on the command line. APX: see
// the clang branch above.
#if defined(__APX_F__)
#error "GCC uses APX's general registers r16 to r31 whatever the routines' target attribute says: compile range_table.cpp without APX (-mapxf)."
#endif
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

// RANGE_TABLE_SEARCH marks the two searches, which call a compare routine
// for every entry they probe: every call in them is inlined in any
// optimising build, whatever its inline setting (GCC inlines nothing at
// -O0). A call per probe costs a lookup instructions at every entry it
// probes, and without the attribute the calls stay: at /Ob1, CMake's
// RelWithDebInfo setting for Microsoft-style compilers, clang-cl and cl.exe
// inline only functions marked inline, and GCC inlines neither at -O1 nor
// at -Os. The compare routines stay routines of their own, which the
// searches call as far as the source and the proof are concerned. The
// Microsoft compiler has no such attribute; docs/using-in-a-driver.md says
// what its builds pass instead.
#if !defined(__FRAMAC__) && (defined(__GNUC__) || defined(__clang__))
#define RANGE_TABLE_SEARCH __attribute__((flatten))
#else
#define RANGE_TABLE_SEARCH
#endif

#if defined(__FRAMAC__)
#define RANGE_TABLE_INLINE static inline
#elif defined(_MSC_VER)
#define RANGE_TABLE_INLINE static __forceinline
#else
#define RANGE_TABLE_INLINE static inline __attribute__((always_inline))
#endif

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

RANGE_TABLE_CODE RANGE_TABLE_SEARCH
int32_t RangeTableFind(const RANGE_TABLE *Table, uint32_t Value)
{
    uint32_t count = Table->Count;
    if (count == 0) {
        return -2;
    }
    if (count > MaximumIndexableCount) {
        return -1;
    }
    // The inclusive bisection lo..hi with mid = (lo + hi) >> 1, kept as
    // lo..end with end = hi + 1 so that nothing can overflow: both bounds
    // stay within 0..0x80000000 and lo + end - 1 fits in 32 bits. The
    // midpoints, and so the entries probed, are the same.
    uint32_t lo = 0;
    uint32_t end = count;
    /*@ loop invariant 0 <= lo <= end <= count;
        loop invariant RangeBisect(Table, Value, lo, end) ==
          RangeBisect(Table, Value, 0, count);
        loop invariant RangeSorted(Table, count) && RangeDisjoint(Table, count) ==>
          \forall integer i; 0 <= i < lo || end <= i < count ==>
            !RangeHolds(Table->Entries + i, Value);
        loop assigns lo, end;
        loop variant end - lo;
    */
    while (lo < end) {
        uint32_t mid = (lo + end - 1) >> 1;
        // A step of the proof: the midpoint as RangeBisect states it. With
        // the tests below in this order, the provers do not find it within
        // minutes on their own; with it, in under a second.
        //@ assert mid == (lo + end - 1) / 2 && lo <= mid < end;
        int32_t r = RangeCompareValue(&Table->Entries[mid], Value);
        // Tested in the order RangeCompareValue decides, so that once it is
        // inlined, each of its comparisons branches straight to its case.
        if (r < 0) {
            end = mid;
        } else if (r > 0) {
            lo = mid + 1;
        } else {
            return (int32_t)mid;
        }
    }
    return -1;
}

RANGE_TABLE_CODE RANGE_TABLE_SEARCH
uint32_t RangeTableFindInsertPosition(const RANGE_TABLE *Table)
{
    uint32_t count = Table->Count;
    if (count <= 1) {
        return 0;
    }
    const RANGE_ENTRY *key = &Table->Entries[count - 1];
    uint32_t lo = 0;
    uint32_t hi = count - 1;
    /*@ loop invariant bounds: 0 <= lo <= hi <= count - 1;
        loop invariant below: RangeSorted(Table, count - 1) ==>
          \forall integer i; 0 <= i < lo ==> !RangeBefore(key, Table->Entries + i);
        loop invariant above: RangeSorted(Table, count - 1) ==>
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

// Moves entries First to Last - 1 up one slot, top down, so that each is
// read before it is overwritten. Always inlined into RangeTableInsert, so
// that it is no routine of its own; its contract lets the proof take the
// move apart from the rest of the insertion.
/*@ requires ordered: First < Last;
    requires slots: \valid(Table->Entries + (First .. Last));
    assigns Table->Entries[First + 1 .. Last];
    ensures \forall integer k; First < k <= Last ==>
      Table->Entries[k] == \old(Table->Entries[k - 1]);
*/
RANGE_TABLE_CODE RANGE_TABLE_INLINE
void RangeTableMoveUp(RANGE_TABLE *Table, uint32_t First, uint32_t Last)
{
    // At least one entry moves (First < Last), so the loop tests at its
    // end: the compiler then keeps no test of an empty move.
    uint32_t i = Last;
    /*@ loop invariant First < i <= Last;
        loop invariant \forall integer k; i < k <= Last ==>
          Table->Entries[k] == \at(Table->Entries[k - 1], Pre);
        loop invariant \forall integer k; First <= k < i ==>
          Table->Entries[k] == \at(Table->Entries[k], Pre);
        loop assigns i, Table->Entries[First + 1 .. Last];
        loop variant i;
    */
    do {
        Table->Entries[i] = Table->Entries[i - 1];
        i--;
    } while (i > First);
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
    // Stated instead as contracts of helpers and as lemmas, the sort-order
    // goal did not prove within minutes; as steps, each proves in under one.
    /*@ assert \forall integer i; 0 <= i < Table->Count - 1 ==>
          Table->Entries[i] == \at(Table->Entries[i], Pre);
    */
    /*@ assert \at(RangeSorted(Table, Table->Count), Pre) ==>
          RangeSorted(Table, Table->Count - 1);
    */
    uint32_t pos = RangeTableFindInsertPosition(Table);
    uint32_t last = Table->Count - 1;
    if (pos == last) {
        /*@ assert in_place: \at(RangeSorted(Table, Table->Count), Pre) ==>
              RangeSorted(Table, Table->Count) &&
              (\forall integer i; 0 <= i < pos ==>
                !RangeBefore(Table->Entries + pos, Table->Entries + i));
        */
        //@ assert pos < 0x80000000 && (int32_t)pos == pos;
        return (int32_t)pos;
    }
    RANGE_ENTRY saved = Table->Entries[last];
    //@ assert saved.Start == Start && saved.End == Start + Length - 1 && saved.Id == last;
    RangeTableMoveUp(Table, pos, last);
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
    /*@ assert placed: \at(RangeSorted(Table, Table->Count), Pre) ==>
          (\forall integer i; 0 <= i < pos ==>
            !RangeBefore(Table->Entries + pos, Table->Entries + i)) &&
          (\forall integer i; pos < i <= last ==>
            RangeBefore(Table->Entries + pos, Table->Entries + i));
    */
    /*@ assert \at(RangeSorted(Table, Table->Count), Pre) ==>
          RangeSorted(Table, Table->Count);
    */
    //@ assert pos < 0x80000000 && (int32_t)pos == pos;
    return (int32_t)pos;
}
