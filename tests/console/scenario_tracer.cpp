// The tracer linked into testbed_traced: the console's own objects, linked
// with --wrap so that every call the entry function makes to the routines of
// its scenario or to the context call lands here first. Each call is passed
// on unchanged and written to standard error as one line: its arguments, its
// result, and for the table routines the whole table afterwards. Standard
// output is left to the console alone.
#include <cstdint>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "context_call.h"
#include "range_table.h"

// The linker sends the console's calls to the __wrap_ names and resolves the
// __real_ names to the routines themselves. It wraps only calls between
// objects, so the routines' calls among themselves are not traced.
extern "C" {
void __real_RangeTableInitialize(RANGE_TABLE *Table, uint32_t Capacity);
int32_t __real_RangeTableFind(const RANGE_TABLE *Table, uint32_t Value);
int32_t __real_RangeTableInsert(RANGE_TABLE *Table, uint32_t Start, uint32_t Length);
int32_t __real_CallWithContext(CONTEXT_ROUTINE Routine, void *Context);
}

namespace {

// The most slots shown of a table, whatever its Capacity claims.
const uint32_t MaxShownSlots = 32;

// The highest address of this thread's stack: where its oldest frame lies.
uintptr_t StackTop()
{
#ifdef _WIN32
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return high;
#else
    pthread_attr_t attributes;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    return reinterpret_cast<uintptr_t>(low) + size;
#endif
}

// True when [address, address + size) lies in a frame older than the
// wrapper's own, on this thread's stack (which grows down on every target
// here). The wrappers are called straight from the entry function, and the
// start-up code above it lends it no storage, so that is the entry
// function's own frame.
__attribute__((noinline)) bool OnCallersStack(const void *address, size_t size)
{
    char here = 0;
    auto begin = reinterpret_cast<uintptr_t>(address);
    auto frame = reinterpret_cast<uintptr_t>(&here);
    return begin > frame && begin + size <= StackTop();
}

const RANGE_TABLE *firstTable = nullptr;

std::string DescribeTable(const RANGE_TABLE *table, uint32_t capacity)
{
    if (!OnCallersStack(table, RANGE_TABLE_SIZE(capacity))) return "a table off the caller's stack";
    if (firstTable == nullptr) firstTable = table;
    return table == firstTable ? "the table on the caller's stack"
                               : "another table on the caller's stack";
}

void PrintTable(const RANGE_TABLE *table)
{
    std::fprintf(stderr, "  Capacity %u, Count %u:", table->Capacity, table->Count);
    uint32_t shown = table->Capacity < MaxShownSlots ? table->Capacity : MaxShownSlots;
    for (uint32_t i = 0; i < shown; i++) {
        const RANGE_ENTRY &e = table->Entries[i];
        std::fprintf(stderr, " {%u, %u, %u}", e.Start, e.End, e.Id);
    }
    std::fprintf(stderr, shown < table->Capacity ? " ...\n" : "\n");
}

} // namespace

extern "C" {

void __wrap_RangeTableInitialize(RANGE_TABLE *Table, uint32_t Capacity)
{
    std::string table = DescribeTable(Table, Capacity);
    __real_RangeTableInitialize(Table, Capacity);
    std::fprintf(stderr, "RangeTableInitialize(%s, %u)\n", table.c_str(), Capacity);
    PrintTable(Table);
}

int32_t __wrap_RangeTableFind(const RANGE_TABLE *Table, uint32_t Value)
{
    std::string table = DescribeTable(Table, Table->Capacity);
    int32_t result = __real_RangeTableFind(Table, Value);
    std::fprintf(stderr, "RangeTableFind(%s, %u) = %d\n", table.c_str(), Value, result);
    PrintTable(Table);
    return result;
}

int32_t __wrap_RangeTableInsert(RANGE_TABLE *Table, uint32_t Start, uint32_t Length)
{
    std::string table = DescribeTable(Table, Table->Capacity);
    int32_t result = __real_RangeTableInsert(Table, Start, Length);
    std::fprintf(stderr, "RangeTableInsert(%s, %u, %u) = %d\n", table.c_str(), Start, Length,
                 result);
    PrintTable(Table);
    return result;
}

// The context is shown by where it lies and what it holds before and after
// the call: the entry function passes the address of a local of its own.
int32_t __wrap_CallWithContext(CONTEXT_ROUTINE Routine, void *Context)
{
    const char *routine = Routine == TestContextRoutine ? "TestContextRoutine" : "another routine";
    bool onStack = Context != nullptr && OnCallersStack(Context, sizeof(int32_t));
    int32_t before = onStack ? *static_cast<const int32_t *>(Context) : 0;
    int32_t result = __real_CallWithContext(Routine, Context);
    if (onStack) {
        std::fprintf(stderr,
                     "CallWithContext(%s, a context on the caller's stack holding %d) = %d, "
                     "the context then holding %d\n",
                     routine, before, result, *static_cast<const int32_t *>(Context));
    } else {
        std::fprintf(stderr, "CallWithContext(%s, a context off the caller's stack) = %d\n",
                     routine, result);
    }
    return result;
}

} // extern "C"
