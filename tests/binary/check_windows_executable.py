#!/usr/bin/python3
"""Checks a Windows build of the test console with pefile.

- An image for the build's machine: PE32 for x86, PE32+ for AMD64.
- For the console program: the console subsystem, and imports from the C
  runtime and kernel32 only, so that it runs on a clean Windows.
- Its one version record: file and product version the build's version
  (1.0.1.1 is written "1.00.1.1" in the strings, the minor number with two
  digits), the private-build flag alone, 32-bit Windows NT (the record's
  value on 64-bit Windows too), a system driver, one language-neutral UTF-16
  string table with exactly the eight keys, every value non-empty, and the
  matching translation entry.

Options: see --help. Findings are reported as finding_report.py says, with
the identifiers machine, pe32, subsystem, foreign-import, no-kernel32-import,
missing-version-record, extra-version-record, unreadable-version-record,
version-field, string-table, string-keys, empty-string, version-string,
translation.
"""
import argparse
import sys

import pefile

from finding_report import add_expect_argument, report_findings
from pe_machine import add_machine_argument, check_machine, describe

CONSOLE_SUBSYSTEM = 3
ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll"}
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


def version_fields(version):
    """The record's version fields and its text form for MAJOR.MINOR.PATCH.TWEAK."""
    major, minor, patch, tweak = (int(part) for part in version.split("."))
    most, least = major << 16 | minor, patch << 16 | tweak
    fields = {"FileVersionMS": most, "FileVersionLS": least,
              "ProductVersionMS": most, "ProductVersionLS": least}
    return fields, f"{major}.{minor:02d}.{patch}.{tweak}"


def check_console(pe):
    failures = []
    if pe.OPTIONAL_HEADER.Subsystem != CONSOLE_SUBSYSTEM:
        failures.append(("subsystem", f"subsystem {pe.OPTIONAL_HEADER.Subsystem}, not the console"))
    imports = {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    if imports - ALLOWED_IMPORTS:
        failures.append(("foreign-import",
                         f"imports {sorted(imports - ALLOWED_IMPORTS)} beyond {sorted(ALLOWED_IMPORTS)}"))
    if "kernel32.dll" not in imports:
        failures.append(("no-kernel32-import", "imports nothing from kernel32.dll"))
    return failures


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
    version_numbers, version_text = version_fields(version)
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
    add_machine_argument(parser)
    parser.add_argument("--version", required=True, metavar="MAJOR.MINOR.PATCH.TWEAK",
                        help="the build's version, project(VERSION)")
    parser.add_argument("--library", action="store_true", help="FILE is a DLL of the routines and "
                        "the version record alone: skip the console's subsystem and imports")
    add_expect_argument(parser)
    args = parser.parse_args()
    pe = pefile.PE(args.file)
    found = check_machine(pe, args.machine) + check_version(pe, args.version)
    if not args.library:
        found += check_console(pe)
    return report_findings(args.file, found, args.expect,
                           f"{describe(args.machine)}, version record {version_fields(args.version)[1]} as expected"
                           + ("" if args.library else
                              ", console program importing only the C runtime and kernel32"))


if __name__ == "__main__":
    sys.exit(main())
