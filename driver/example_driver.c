/*
 * example_driver.c - a minimal kernel-mode driver that keeps its I/O port
 * ranges in a range table, in a real driver's shape: its own code that runs
 * at PASSIVE_LEVEL is pageable, in PAGE beside the routines, and calls
 * non-paged code, an import (DbgPrint) and a function pointer.
 *
 * DriverEntry builds a table of the legacy serial and parallel ports in
 * static storage, inserts the ranges, looks up a few ports and reports every
 * result with DbgPrint; DriverUnload reports the table once more. The driver
 * creates no device and holds nothing else, so unloading needs no cleanup.
 * Both run at PASSIVE_LEVEL, where the pageable range-table routines may be
 * called. What it must print, line for line, is stated by its test,
 * tests/driver/load_in_driver_host.py.
 */
#include <ddk/wdm.h>

#include "range_table.h"

#define PORT_TABLE_CAPACITY 8

/* Pageable, as with #pragma alloc_text(PAGE, ...) or code_seg("PAGE"). Kept
 * out of line and unspecialised, as dispatch routines reached through the
 * driver object are, so that the function pointer stays a pointer. */
#define PAGED_FUNCTION __attribute__((section("PAGE"), noinline, noclone))

typedef void (*FIND_LOGGER)(uint32_t Port, int32_t Result);

/* The table lives for the driver's whole life, in its own data section. */
static uint32_t PortTableStorage[RANGE_TABLE_SIZE(PORT_TABLE_CAPACITY) / sizeof(uint32_t)];

static RANGE_TABLE *PortTable(void)
{
    return (RANGE_TABLE *)PortTableStorage;
}

/* The loggers are non-paged, callable at any IRQL. */
static void LogInsert(uint32_t Start, uint32_t Length, int32_t Result)
{
    DbgPrint("example_driver: insert %#x+%u -> %d\n", Start, Length, Result);
}

static void LogFind(uint32_t Port, int32_t Result)
{
    DbgPrint("example_driver: find %#x -> %d\n", Port, Result);
}

PAGED_FUNCTION void ReportInsert(uint32_t Start, uint32_t Length)
{
    LogInsert(Start, Length, RangeTableInsert(PortTable(), Start, Length));
}

PAGED_FUNCTION void ReportFind(uint32_t Port, FIND_LOGGER Log)
{
    Log(Port, RangeTableFind(PortTable(), Port));
}

PAGED_FUNCTION static VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
    DbgPrint("example_driver: unload with %u ranges\n", PortTable()->Count);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);

    RangeTableInitialize(PortTable(), PORT_TABLE_CAPACITY);
    ReportInsert(0x3F8, 8);  /* COM1 */
    ReportInsert(0x2F8, 8);  /* COM2 */
    ReportInsert(0x378, 8);  /* LPT1 */
    ReportInsert(0x400, 0);  /* a range of no ports */
    ReportFind(0x3FD, LogFind);  /* COM1's line status register */
    ReportFind(0x2F8, LogFind);  /* COM2's first port */
    ReportFind(0x380, LogFind);  /* one past LPT1's last port */

    DriverObject->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}
