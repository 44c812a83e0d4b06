#!/usr/bin/python3
"""Checks the built test console, ELF or PE, for what kernel code must obey.

- The section PAGE exists with the attributes of code (execute, read) and
  no others.
- It holds the range-table routines named on the command line and no
  function of the console;
  the console's functions lie outside it.
- Its machine code calls and jumps only within PAGE, makes no indirect call
  or jump, and touches general registers only: no x87, MMX, SSE or AVX.
- The console's entry function reaches the routines by real calls, so no
  copy of a routine was inlined into it.

Usage: check_kernel_code.py EXECUTABLE --routines NAME... [--calls NAME=N...]
                            [--nm NM] [--routines-only]
  --routines: the range-table routines, all of which PAGE must hold.
  --calls: how often the console's entry function calls each routine.
  --nm: the toolchain's nm, used to list the symbols of a PE executable;
        without it a PE file's exports name the routines.
  --routines-only: a library of the routines alone, with no console.
Exit status 0 when every check passes, 1 with one line per failure otherwise.
"""
import argparse
import subprocess
import sys

import capstone
import capstone.x86 as x86

CONSOLE = {"main", "CallWithContext", "TestContextRoutine"}

ELF_CODE_FLAGS = 0x2 | 0x4  # SHF_ALLOC | SHF_EXECINSTR
PE_CODE_FLAGS = 0x60000020  # CNT_CODE | MEM_EXECUTE | MEM_READ

# Registers kernel code may touch: the general ones, flags, the instruction
# pointer and segment registers.
GENERAL_REGISTERS = {
    *(f"{p}{r}" for p in ("r", "e", "") for r in ("ax", "bx", "cx", "dx", "si", "di", "bp", "sp", "ip")),
    "al", "ah", "bl", "bh", "cl", "ch", "dl", "dh", "sil", "dil", "bpl", "spl",
    *(f"r{n}{s}" for n in range(8, 16) for s in ("", "d", "w", "b")),
    "rflags", "eflags", "flags",
    "cs", "ds", "es", "fs", "gs", "ss",  # segment prefixes, as in padding nops
}
FORBIDDEN_GROUPS = {
    getattr(x86, name) for name in dir(x86)
    if name.startswith("X86_GRP_") and any(k in name for k in ("SSE", "AVX", "MMX", "3DNOW", "FPU", "F16C", "FMA", "AES", "SHA", "PCLMUL"))
}


class Binary:
    """Sections and function symbols of an executable, with their addresses."""

    def __init__(self, path, nm):
        with open(path, "rb") as f:
            magic = f.read(4)
        if magic == b"\x7fELF":
            self._load_elf(path)
        elif magic[:2] == b"MZ":
            self._load_pe(path, nm)
        else:
            raise SystemExit(f"{path}: neither ELF nor PE")

    def _load_elf(self, path):
        from elftools.elf.elffile import ELFFile
        with open(path, "rb") as f:
            elf = ELFFile(f)
            self.mode = capstone.CS_MODE_64 if elf.elfclass == 64 else capstone.CS_MODE_32
            self.code_flags = ELF_CODE_FLAGS
            self.sections = {}
            for s in elf.iter_sections():
                if s["sh_flags"] & 0x2:  # allocated
                    self.sections[s.name] = (s["sh_addr"], s.data(), s["sh_flags"] & 0x7)
            self.functions = {}
            symtab = elf.get_section_by_name(".symtab")
            if symtab is None:
                raise SystemExit(f"{path}: no symbol table (stripped?)")
            for sym in symtab.iter_symbols():
                if sym["st_info"]["type"] == "STT_FUNC" and sym["st_shndx"] != "SHN_UNDEF":
                    self.functions[sym.name] = sym["st_value"]

    def _load_pe(self, path, nm):
        import pefile
        pe = pefile.PE(path)
        self.mode = capstone.CS_MODE_32 if pe.FILE_HEADER.Machine == 0x14C else capstone.CS_MODE_64
        self.code_flags = PE_CODE_FLAGS
        base = pe.OPTIONAL_HEADER.ImageBase
        self.sections = {}
        for s in pe.sections:
            name = s.Name.rstrip(b"\0").decode()
            data = s.get_data()[: s.Misc_VirtualSize]
            self.sections[name] = (base + s.VirtualAddress, data, s.Characteristics)
        self.functions = {}
        if nm is None:
            # A library built for this check names its routines as exports;
            # a file without them names none, and the checks report each
            # routine missing.
            exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
            for export in exports.symbols if exports else []:
                if export.name:
                    self.functions[export.name.decode()] = base + export.address
            return
        # pefile reads no COFF symbol table; the toolchain's nm does.
        out = subprocess.run([nm, "--defined-only", path], check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "Tt" and parts[2] not in self.sections:
                name = parts[2]
                # i386 C names carry one leading underscore.
                self.functions[name[1:] if name.startswith("_") else name] = int(parts[0], 16)

    def section_of(self, address):
        for name, (start, data, _) in self.sections.items():
            if start <= address < start + len(data):
                return name
        return None

    def function_bounds(self, name):
        """From the function's address to the next symbol in its section."""
        start = self.functions[name]
        section = self.section_of(start)
        section_start, data, _ = self.sections[section]
        later = [a for a in self.functions.values()
                 if a > start and self.section_of(a) == section]
        return start, min(later, default=section_start + len(data))


def disassemble(binary, start, end):
    section_start, data, _ = binary.sections[binary.section_of(start)]
    md = capstone.Cs(capstone.CS_ARCH_X86, binary.mode)
    md.detail = True
    code = data[start - section_start: end - section_start]
    return list(md.disasm(code, start))


def branch_target(insn):
    """The immediate target of a call or jump, or None if it is indirect."""
    op = insn.operands[0] if insn.operands else None
    return op.imm if op is not None and op.type == x86.X86_OP_IMM else None


def check_page(binary, routines):
    """PAGE, its routines and its machine code."""
    failures = []
    if "PAGE" not in binary.sections:
        return ["no section named PAGE"]
    page_start, page_data, page_flags = binary.sections["PAGE"]
    page_end = page_start + len(page_data)
    if page_flags != binary.code_flags:
        failures.append(f"PAGE attributes are {page_flags:#x}, not code only ({binary.code_flags:#x})")

    missing = sorted(routines - binary.functions.keys())
    if missing:
        return failures + [f"{name}: no such function" for name in missing]
    for name in sorted(routines):
        if binary.section_of(binary.functions[name]) != "PAGE":
            failures.append(f"{name} lies in {binary.section_of(binary.functions[name])}, not PAGE")
    strangers = sorted(n for n, a in binary.functions.items()
                       if binary.section_of(a) == "PAGE" and n not in routines)
    if strangers:
        failures.append(f"PAGE holds functions that are not range-table routines: {strangers}")

    for insn in disassemble(binary, page_start, page_end):
        where = f"PAGE+{insn.address - page_start:#x}: {insn.mnemonic} {insn.op_str}"
        if insn.group(capstone.CS_GRP_CALL) or insn.group(capstone.CS_GRP_JUMP):
            target = branch_target(insn)
            if target is None:
                failures.append(f"{where}: indirect branch")
            elif not page_start <= target < page_end:
                failures.append(f"{where}: leaves PAGE")
        if any(insn.group(g) for g in FORBIDDEN_GROUPS):
            failures.append(f"{where}: not a general-register instruction")
        read, written = insn.regs_access()
        others = {insn.reg_name(r) for r in (*read, *written)} - GENERAL_REGISTERS
        if others:
            failures.append(f"{where}: touches {sorted(others)}")
    return failures


def check_console(binary, routines, scenario_calls):
    """The console's functions lie outside PAGE and call into it."""
    failures = []
    missing = sorted(CONSOLE - binary.functions.keys())
    if missing:
        return [f"{name}: no such function" for name in missing]
    for name in sorted(CONSOLE):
        if binary.section_of(binary.functions[name]) == "PAGE":
            failures.append(f"the console's {name} lies in PAGE")

    main_start, main_end = binary.function_bounds("main")
    address_of = {binary.functions[n]: n for n in routines}
    calls = {}
    for insn in disassemble(binary, main_start, main_end):
        if insn.group(capstone.CS_GRP_CALL):
            name = address_of.get(branch_target(insn))
            if name:
                calls[name] = calls.get(name, 0) + 1
    for name, count in scenario_calls.items():
        if calls.get(name, 0) != count:
            failures.append(f"main calls {name} {calls.get(name, 0)} times, not {count}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("--routines", nargs="+", required=True, metavar="NAME")
    parser.add_argument("--calls", nargs="*", default=[], metavar="NAME=N")
    parser.add_argument("--nm", help="nm of the toolchain that built a PE executable")
    parser.add_argument("--routines-only", action="store_true",
                        help="a library of the routines alone: skip the console's checks")
    args = parser.parse_args()
    routines = set(args.routines)
    scenario_calls = {name: int(count) for name, count in (c.split("=") for c in args.calls)}
    binary = Binary(args.executable, args.nm)
    failures = check_page(binary, routines)
    if not args.routines_only:
        failures += check_console(binary, routines, scenario_calls)
    for failure in failures:
        print(f"{args.executable}: {failure}")
    if not failures:
        print(f"{args.executable}: PAGE holds the {len(routines)} routines, code flags only, "
              "no call out, no indirect branch, general registers only")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
