#!/usr/bin/python3
"""Checks a kernel-mode driver image with pefile.

The findings' identifiers:

  not-pe          the file is not a PE image.
  machine, pe32   the image is not for the build's machine, or not in its
                  format: PE32 for x86, PE32+ for AMD64 (see pe_machine.py).
  subsystem       the subsystem is not native (1), the one kernel images carry.
  foreign-import  an import from a module other than ntoskrnl.exe. The driver
                  and the range table need the kernel and nothing else.
  runtime-import  a C runtime routine imported from ntoskrnl.exe (see RUNTIME
                  below). The kernel exports them, so the image links and
                  loads; but the driver formats through DbgPrint alone and the
                  routines promise to call nothing outside their family, so
                  such an import is a call the compiler invented.

PAGE, its attributes, what lies in it and what its code does are
check_kernel_code.py's job.

Options: see --help; findings are reported as finding_report.py says.
"""
import argparse
import sys

import pefile

from finding_report import add_expect_argument, report_findings
from pe_machine import add_machine_argument, check_machine, describe

NATIVE_SUBSYSTEM = 1
KERNEL = "ntoskrnl.exe"

# C runtime routines that ntoskrnl.exe exports and that a kernel image gets
# without asking for them:
RUNTIME = {
    # what compilers turn loops, zeroing and structure copies into;
    "memchr", "memcmp", "memcpy", "memmove", "memset", "memcpy_s", "memmove_s",
    # what they turn string loops into, and their neighbours;
    "strlen", "strnlen", "strcpy", "strncpy", "strcat", "strncat", "strcmp",
    "strncmp", "strchr", "strrchr", "strstr", "wcslen", "wcsnlen", "wcscpy",
    "wcsncpy", "wcscat", "wcsncat", "wcscmp", "wcsncmp", "wcschr", "wcsrchr",
    "wcsstr",
    # formatting, which a driver that reports through DbgPrint never calls;
    "sprintf", "swprintf", "vsprintf", "_snprintf", "_snwprintf", "_vsnprintf",
    "_vsnwprintf",
    # the helpers the Microsoft compiler calls on x86 for 64-bit arithmetic
    # and, on x86 and x64, for stack frames larger than a page. GCC's own
    # helpers (__udivdi3, ___chkstk_ms) live in libgcc, which a kernel image
    # does not link, so they cannot reach an import.
    "_alldiv", "_alldvrm", "_allmul", "_allrem", "_allshl", "_allshr",
    "_aulldiv", "_aulldvrm", "_aullrem", "_aullshr",
    "_alloca_probe", "_alloca_probe_8", "_alloca_probe_16", "_chkstk", "__chkstk",
}


def check_subsystem(pe):
    subsystem = pe.OPTIONAL_HEADER.Subsystem
    if subsystem != NATIVE_SUBSYSTEM:
        name = pefile.SUBSYSTEM_TYPE.get(subsystem, "unknown")
        return [("subsystem", f"{subsystem} ({name}), not {NATIVE_SUBSYSTEM} (native)")]
    return []


def check_imports(pe):
    findings = []
    for module in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        dll = module.dll.decode()
        if dll.lower() != KERNEL:
            findings.append(("foreign-import", f"imports from {dll}, not only {KERNEL}"))
            continue
        for symbol in module.imports:
            if symbol.name and symbol.name.decode() in RUNTIME:
                findings.append(("runtime-import", f"imports the C runtime's {symbol.name.decode()}"))
    return findings


def findings_of(path, machine):
    try:
        pe = pefile.PE(path)
    except pefile.PEFormatError as error:
        return [("not-pe", str(error))]
    return check_machine(pe, machine) + check_subsystem(pe) + check_imports(pe)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    add_machine_argument(parser)
    add_expect_argument(parser)
    args = parser.parse_args()
    return report_findings(args.image, findings_of(args.image, args.machine), args.expect,
                           f"{describe(args.machine)}, native subsystem, imports from {KERNEL} only and no C runtime")


if __name__ == "__main__":
    sys.exit(main())
