/*
 * own_driver.c - the driver of a release build made as a driver writer
 * makes one with Microsoft's tools: DriverEntry keeps a table of port ranges
 * in static storage and reaches every range-table routine, and the image
 * exports nothing and imports nothing, its symbols in its PDB alone.
 */
#include "range_table.h"

#define PORT_TABLE_CAPACITY 8

static uint32_t PortTableStorage[RANGE_TABLE_SIZE(PORT_TABLE_CAPACITY) / sizeof(uint32_t)];

long DriverEntry(void *DriverObject, void *RegistryPath)
{
    RANGE_TABLE *Table = (RANGE_TABLE *)PortTableStorage;
    long Sum = 0;

    (void)DriverObject;
    (void)RegistryPath;
    RangeTableInitialize(Table, PORT_TABLE_CAPACITY);
    Sum += RangeTableInsert(Table, 0x3F8, 8);
    Sum += RangeTableAppend(Table, 0x378, 3);
    Sum += (long)RangeTableFindInsertPosition(Table);
    Sum += RangeTableFind(Table, 0x3FA);
    Sum += RangeCompare(&Table->Entries[0], &Table->Entries[1]);
    Sum += RangeCompareValue(&Table->Entries[0], 0x3F8);
    return Sum;
}
