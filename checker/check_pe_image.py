#!/usr/bin/python3
"""Checks a Windows image with pefile, as the kind of image the build made it.

- Every kind: the build's machine, by Windows's name for the processor
  (CMAKE_SYSTEM_PROCESSOR of the toolchain files), in its optional-header
  format: PE32 for x86, PE32+ for AMD64.
- console, the test console: the console subsystem, and imports from the C
  runtime and kernel32 only, so that it runs on a clean Windows.
- driver, a kernel-mode driver: the native subsystem, the one kernel images
  carry, and imports from ntoskrnl.exe only, none of them a C runtime
  routine (RUNTIME below). The driver formats through DbgPrint alone and
  the routines promise to call nothing outside their family, so such an
  import is a call the compiler invented.
- console and library (a DLL of the routines and the version record alone):
  one version record. File and product version the build's version
  (written in the strings with the minor number in two digits, as
  console/CMakeLists.txt writes it), the private-build flag alone, 32-bit Windows NT (the record's
  value on 64-bit Windows too), a system driver, one language-neutral UTF-16
  string table with exactly the eight keys, every value non-empty, and the
  matching translation entry.

PAGE, its attributes and its code are check_kernel_code.py's job.

Options: see --help; --list-findings prints each finding and what it
means. Findings are reported as finding_report.py says; each identifier is
listed in FINDINGS and written where its finding is made, and tests match it.
"""
import argparse
import sys

import pefile

from finding_report import add_expect_argument, report_findings

# name: (file header machine, optional header magic, format)
MACHINES = {
    "x86": (0x14C, 0x10B, "PE32"),
    "AMD64": (0x8664, 0x20B, "PE32+"),
}

# kind: (subsystem, the modules it may import from, the one it must import
# from, whether it carries the version record)
KINDS = {
    "console": (pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"],
                {"kernel32.dll", "msvcrt.dll"}, "kernel32.dll", True),
    "driver": (pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_NATIVE"], {"ntoskrnl.exe"}, None, False),
    "library": (None, None, None, True),
}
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

# Every finding this check reports and what it means; --list-findings
# prints them.
FINDINGS = {
    "not-pe": "the file is no PE image",
    "machine": "another machine than the build's",
    "pe32": "another optional-header format than the machine's",
    "subsystem": "another subsystem than the kind's",
    "foreign-import": "an import from a module the kind may not use",
    "runtime-import": "a driver imports a C runtime routine",
    "no-kernel32-import": "a console imports nothing from kernel32",
    "missing-version-record": "no version record",
    "extra-version-record": "more than one version record",
    "unreadable-version-record": "a version record pefile cannot read",
    "version-field": "a fixed field of the version record other than the build's",
    "string-table": "another string table than the language-neutral UTF-16 one",
    "string-keys": "other keys in the string table than the eight",
    "empty-string": "an empty value in the string table",
    "version-string": "the version's text other than the build's",
    "translation": "another translation entry than the string table's",
}

RT_VERSION = 16
FIXED_FIELDS = {
    "Signature": 0xFEEF04BD,
    "StrucVersion": 0x00010000,
    "FileFlagsMask": 0x3F,  # VS_FFI_FILEFLAGSMASK
    "FileFlags": 0x8,       # VS_FF_PRIVATEBUILD and no other
    "FileOS": 0x40004,      # VOS_NT_WINDOWS32
    "FileType": 0x3,        # VFT_DRV
    "FileSubtype": 0x7,     # VFT2_DRV_SYSTEM
    "FileDateMS": 0, "FileDateLS": 0,
}
STRING_TABLE = b"000004B0"  # language neutral, UTF-16
STRING_KEYS = {"CompanyName", "FileDescription", "FileVersion", "InternalName",
               "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"}


def version_text(text):
    """--version's argument: four numbers of 16 bits each, joined by dots."""
    parts = text.split(".")
    if len(parts) != 4 or not all(part.isdigit() and int(part) <= 0xFFFF for part in parts):
        raise argparse.ArgumentTypeError(f"{text!r} is not four numbers of 0 to 65535 joined by dots")
    return text


def version_fields(version):
    """The record's version fields for the text MAJOR.MINOR.PATCH.TWEAK, as
    the build writes it in the record's strings."""
    major, minor, patch, tweak = (int(part) for part in version.split("."))
    most, least = major << 16 | minor, patch << 16 | tweak
    return {"FileVersionMS": most, "FileVersionLS": least,
            "ProductVersionMS": most, "ProductVersionLS": least}


def check_machine(pe, machine):
    number, magic, form = MACHINES[machine]
    findings = []
    if pe.FILE_HEADER.Machine != number:
        findings.append(("machine", f"machine {pe.FILE_HEADER.Machine:#x}, not {machine} ({number:#x})"))
    if pe.OPTIONAL_HEADER.Magic != magic:
        findings.append(("pe32", f"optional header magic {pe.OPTIONAL_HEADER.Magic:#x}, not {form} ({magic:#x})"))
    return findings


def check_subsystem_and_imports(pe, kind):
    subsystem, allowed, required, _ = KINDS[kind]
    if subsystem is None:
        return []
    findings = []
    actual = pe.OPTIONAL_HEADER.Subsystem
    if actual != subsystem:
        findings.append(("subsystem", f"subsystem {actual} ({pefile.SUBSYSTEM_TYPE.get(actual, 'unknown')}), "
                                      f"not {subsystem} ({pefile.SUBSYSTEM_TYPE[subsystem]})"))
    modules = getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
    for module in modules:
        dll = module.dll.decode().lower()
        if dll not in allowed:
            findings.append(("foreign-import", f"imports from {dll}, not only {sorted(allowed)}"))
        elif dll == KERNEL:
            findings += [("runtime-import", f"imports the C runtime's {symbol.name.decode()}")
                         for symbol in module.imports if symbol.name and symbol.name.decode() in RUNTIME]
    if required and required not in {module.dll.decode().lower() for module in modules}:
        findings.append(("no-kernel32-import", f"imports nothing from {required}"))
    return findings


def version_resources(pe):
    """(name, language) of every version resource in the image."""
    found = []
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == RT_VERSION:
            for name in kind.directory.entries:
                found += [(name.id, language.id) for language in name.directory.entries]
    return found


def check_version(pe, version):
    resources = version_resources(pe)
    if not resources:
        return [("missing-version-record", "no version resource")]
    if len(resources) > 1:
        return [("extra-version-record", f"{len(resources)} version resources, not one")]
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        return [("unreadable-version-record", "the version resource cannot be read")]
    failures = []
    fixed = pe.VS_FIXEDFILEINFO[0]
    version_numbers, version_text = version_fields(version), version
    for field, expected in {**FIXED_FIELDS, **version_numbers}.items():
        actual = getattr(fixed, field)
        if actual != expected:
            failures.append(("version-field", f"version record {field} is {actual:#x}, not {expected:#x}"))

    tables, translations = [], []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            tables += info.StringTable
        elif info.Key == b"VarFileInfo":
            translations += [v.entry.get(b"Translation") for v in info.Var]
    if [t.LangID.upper() for t in tables] != [STRING_TABLE]:
        failures.append(("string-table", f"string tables {[t.LangID for t in tables]}, not one {STRING_TABLE}"))
    else:
        strings = {k.decode(): v.decode() for k, v in tables[0].entries.items()}
        if set(strings) != STRING_KEYS:
            failures.append(("string-keys", f"string keys {sorted(strings)}, not {sorted(STRING_KEYS)}"))
        failures += [("empty-string", f"{key} is empty") for key, value in strings.items() if not value.strip()]
        for key in ("FileVersion", "ProductVersion"):
            if strings.get(key) != version_text:
                failures.append(("version-string", f"{key} is {strings.get(key)!r}, not {version_text!r}"))
    # pefile writes a translation as "0xLANG 0xCODEPAGE".
    if translations != ["0x0000 0x04b0"]:
        failures.append(("translation", f"translations {translations}, not language 0 with code page 1200"))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--kind", choices=sorted(KINDS), required=True, help="what the image is")
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True,
                        help="the machine the build targets")
    parser.add_argument("--version", metavar="MAJOR.MINOR.PATCH.TWEAK", type=version_text,
                        help="the build's version as the record's strings write it (\"1.00.1.1\")")
    add_expect_argument(parser, FINDINGS)
    args = parser.parse_args()
    has_record = KINDS[args.kind][3]
    if has_record != bool(args.version):
        parser.error(f"--version is {'required' if has_record else 'not taken'} for a {args.kind}")
    try:
        pe = pefile.PE(args.file)
    except pefile.PEFormatError as error:
        return report_findings(args.file, [("not-pe", str(error))], args.expect, "", FINDINGS)
    found = check_machine(pe, args.machine) + check_subsystem_and_imports(pe, args.kind)
    if has_record:
        found += check_version(pe, args.version)
    return report_findings(args.file, found, args.expect,
                           f"a {args.kind} for {args.machine} {MACHINES[args.machine][2]}, as expected", FINDINGS)


if __name__ == "__main__":
    sys.exit(main())
