/*
 * own_driver.c - the driver of a release build made as a driver writer
 * makes one with Microsoft's tools. Its own dispatch code is pageable, in
 * PAGE beside the routines, and calls what a real driver's does: a
 * non-paged logger, an import (DbgPrint, from ntoskrnl.exe) and a function
 * pointer. DriverEntry keeps a table of port ranges in static storage and
 * reaches every range-table routine. The image exports nothing, its
 * symbols in its PDB alone.
 *
 * clang-cl 14 leaves a C function in .text under #pragma alloc_text(PAGE),
 * so the paged functions take code_seg, which both compilers honour. A
 * driver's dispatch routines are reached through its driver object, never
 * inlined, nor specialised for the pointers they are given: external
 * linkage and noinline keep them so here, where DriverEntry calls them.
 */
#include "range_table.h"

#define PORT_TABLE_CAPACITY 8
#define PAGED_FUNCTION __declspec(code_seg("PAGE")) __declspec(noinline)

__declspec(dllimport) unsigned long __cdecl DbgPrint(const char *Format, ...);

typedef long (*PORT_HANDLER)(uint32_t Port, int32_t Index);

static uint32_t PortTableStorage[RANGE_TABLE_SIZE(PORT_TABLE_CAPACITY) / sizeof(uint32_t)];

/* Non-paged, as a logger callable at any IRQL is. */
__declspec(noinline) static void LogInsertFailure(uint32_t Start, uint32_t Length, int32_t Result)
{
    DbgPrint("own_driver: insert %#x+%u -> %d\n", Start, Length, Result);
}

PAGED_FUNCTION long AddPorts(RANGE_TABLE *Table, const uint32_t (*Ranges)[2], uint32_t Count)
{
    long Added = 0;

    for (uint32_t i = 0; i < Count; i++) {
        int32_t Result = RangeTableInsert(Table, Ranges[i][0], Ranges[i][1]);

        if (Result < 0) {
            LogInsertFailure(Ranges[i][0], Ranges[i][1], Result);
        } else {
            Added++;
        }
    }
    return Added;
}

PAGED_FUNCTION long CheckPort(const RANGE_TABLE *Table, uint32_t Port, PORT_HANDLER Handler)
{
    return Handler(Port, RangeTableFind(Table, Port));
}

static long CountClaimed(uint32_t Port, int32_t Index)
{
    (void)Port;
    return Index >= 0;
}

long DriverEntry(void *DriverObject, void *RegistryPath)
{
    static const uint32_t Ports[][2] = {{0x3F8, 8}, {0x2F8, 8}, {0x3FA, 1}};
    RANGE_TABLE *Table = (RANGE_TABLE *)PortTableStorage;
    long Sum = 0;

    (void)DriverObject;
    (void)RegistryPath;
    RangeTableInitialize(Table, PORT_TABLE_CAPACITY);
    Sum += AddPorts(Table, Ports, sizeof(Ports) / sizeof(Ports[0]));
    Sum += RangeTableAppend(Table, 0x378, 3);
    Sum += (long)RangeTableFindInsertPosition(Table);
    Sum += CheckPort(Table, 0x3FA, CountClaimed) + CheckPort(Table, 0x380, CountClaimed);
    Sum += RangeCompare(&Table->Entries[0], &Table->Entries[1]);
    Sum += RangeCompareValue(&Table->Entries[0], 0x3F8);
    return Sum;
}
