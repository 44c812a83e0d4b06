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
  one version record, holding what the resource script the build compiles
  (--record, console/testbed.rc as configured) states: its fixed fields,
  one string table with exactly its keys and values, and its translation.

PAGE, its attributes and its code are check_kernel_code.py's job.

Options: see --help; --list-findings prints each finding and what it
means. Findings are reported as finding_report.py says; each identifier is
listed in FINDINGS and written where its finding is made, and tests match it.
"""
import argparse
import re

import pefile

from finding_report import add_expect_argument, report_findings, run_checker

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
    "version-field": "a fixed field of the version record other than its script states",
    "string-table": "another string table than the language-neutral UTF-16 one",
    "string-keys": "other keys in the string table than its script's",
    "empty-string": "an empty value in the string table where its script states one",
    "version-string": "a value in the string table other than its script states",
    "translation": "another translation entry than its script's",
}

RT_VERSION = 16
# What every version record holds whatever its script says: the structure's
# signature and version, and no date, which no statement of the script sets.
FORMAT_FIELDS = {"Signature": 0xFEEF04BD, "StrucVersion": 0x00010000, "FileDateMS": 0, "FileDateLS": 0}
# The script's fixed statements and the fields they fill.
FLAG_STATEMENTS = {"FILEFLAGSMASK": "FileFlagsMask", "FILEFLAGS": "FileFlags", "FILEOS": "FileOS",
                   "FILETYPE": "FileType", "FILESUBTYPE": "FileSubtype"}


class VersionRecord:
    """What a resource script's VERSIONINFO states: the fixed fields, the
    string table's name and its strings, and the translation. Read by hand:
    no Debian Python package reads resource scripts. Reads the statements
    console/testbed.rc.in uses, and fails on a script without one of them."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as script:
            text = re.sub(r"/\*.*?\*/|//[^\n]*", "", script.read(), flags=re.S)
        self.fixed = dict(FORMAT_FIELDS)
        for statement, prefix in (("FILEVERSION", "FileVersion"), ("PRODUCTVERSION", "ProductVersion")):
            numbers = [int(n, 0) for n in self._statement(text, path, statement).split(",")]
            if len(numbers) != 4:
                raise SystemExit(f"{path}: {statement} has {len(numbers)} numbers, not four")
            self.fixed[prefix + "MS"] = numbers[0] << 16 | numbers[1]
            self.fixed[prefix + "LS"] = numbers[2] << 16 | numbers[3]
        for statement, field in FLAG_STATEMENTS.items():
            self.fixed[field] = int(self._statement(text, path, statement), 0)
        table = re.search(r'BLOCK\s+"StringFileInfo"\s*BEGIN\s*BLOCK\s+"([0-9A-Fa-f]{8})"\s*BEGIN(.*?)\bEND', text, re.S)
        translation = re.search(r'VALUE\s+"Translation"\s*,\s*(\w+)\s*,\s*(\w+)', text)
        if not table or not translation:
            raise SystemExit(f"{path}: no string table or no translation in its VERSIONINFO")
        self.string_table = table.group(1).upper().encode()
        self.strings = dict(re.findall(r'VALUE\s+"([^"]*)"\s*,\s*"([^"]*)"', table.group(2)))
        # pefile writes a translation as "0xLANG 0xCODEPAGE".
        self.translation = "0x{:04x} 0x{:04x}".format(*(int(n, 0) for n in translation.groups()))

    @staticmethod
    def _statement(text, path, name):
        found = re.search(rf"^\s*{name}\s+([^\n]+)$", text, re.M)
        if not found:
            raise SystemExit(f"{path}: no {name} statement")
        return found.group(1).strip()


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


def check_version(pe, record):
    resources = version_resources(pe)
    if not resources:
        return [("missing-version-record", "no version resource")]
    if len(resources) > 1:
        return [("extra-version-record", f"{len(resources)} version resources, not one")]
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        return [("unreadable-version-record", "the version resource cannot be read")]
    failures = []
    fixed = pe.VS_FIXEDFILEINFO[0]
    for field, expected in record.fixed.items():
        actual = getattr(fixed, field)
        if actual != expected:
            failures.append(("version-field", f"version record {field} is {actual:#x}, not {expected:#x}"))

    tables, translations = [], []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            tables += info.StringTable
        elif info.Key == b"VarFileInfo":
            translations += [v.entry.get(b"Translation") for v in info.Var]
    if [t.LangID.upper() for t in tables] != [record.string_table]:
        failures.append(("string-table", f"string tables {[t.LangID for t in tables]}, "
                                         f"not one {record.string_table}"))
    else:
        strings = {k.decode(): v.decode() for k, v in tables[0].entries.items()}
        if set(strings) != set(record.strings):
            failures.append(("string-keys", f"string keys {sorted(strings)}, not {sorted(record.strings)}"))
        for key in set(strings) & set(record.strings):
            if strings[key] == record.strings[key]:
                continue
            identifier = "empty-string" if not strings[key].strip() else "version-string"
            failures.append((identifier, f"{key} is {strings[key]!r}, not {record.strings[key]!r}"))
    if translations != [record.translation]:
        failures.append(("translation", f"translations {translations}, not {record.translation}"))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--kind", choices=sorted(KINDS), required=True, help="what the image is")
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True,
                        help="the machine the build targets")
    parser.add_argument("--record", metavar="RC",
                        help="the resource script of the version record the build compiles")
    add_expect_argument(parser, FINDINGS)
    args = parser.parse_args()
    has_record = KINDS[args.kind][3]
    if has_record != bool(args.record):
        parser.error(f"--record is {'required' if has_record else 'not taken'} for a {args.kind}")
    record = VersionRecord(args.record) if has_record else None
    try:
        pe = pefile.PE(args.file)
    except pefile.PEFormatError as error:
        return report_findings(args.file, [("not-pe", str(error))], args.expect, "", FINDINGS)
    found = check_machine(pe, args.machine) + check_subsystem_and_imports(pe, args.kind)
    if has_record:
        found += check_version(pe, record)
    return report_findings(args.file, found, args.expect,
                           f"a {args.kind} for {args.machine} {MACHINES[args.machine][2]}, as expected", FINDINGS)


if __name__ == "__main__":
    run_checker(main, "check_pe_image")
