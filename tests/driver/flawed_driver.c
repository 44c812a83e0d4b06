/*
 * flawed_driver.c - a driver image with two faults that the checks must
 * name: it imports C runtime routines from the kernel (the image check), and
 * its PAGE section holds writable data instead of code (the kernel-code
 * check). Built only for those checks.
 */
#include <ddk/wdm.h>
#include <string.h>

static char Scratch[64] __attribute__((section("PAGE")));

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(DriverObject);
    memset(Scratch, 0, sizeof(Scratch));
    memcpy(Scratch, RegistryPath->Buffer, RegistryPath->Length % sizeof(Scratch));
    return STATUS_SUCCESS;
}
