#!/usr/bin/python3
"""Checks built range-table code, ELF or PE, image or object, for what kernel code must obey.

- The section PAGE exists with the attributes of code (execute, read) and
  no others.
- It holds the range-table routines named on the command line and no other
  function; in an object, no other section holds code.
- Its machine code calls and jumps only within PAGE, makes no indirect call
  or jump, and touches general registers only: no x87, MMX, SSE or AVX. In
  an object, every undefined symbol is something the routines need from
  outside their family.
- Each routine's stack frame, and the deepest chain of calls among the
  routines, return addresses included, stay within the stack budget.
- Unless the file holds the routines alone: the console's functions lie
  outside PAGE, and its entry function reaches the routines by real calls,
  so no copy of a routine was inlined into it.

Usage: check_kernel_code.py FILE --routines NAME... [--calls NAME=N...]
                            [--nm NM] [--routines-only] [--stack-budget BYTES]
                            [--expect ID...]
  --routines: the range-table routines, all of which PAGE must hold.
  --calls: how often the console's entry function calls each routine.
  --nm: the toolchain's nm, used to list the symbols of a PE executable;
        without it a PE file's exports name the routines.
  --routines-only: a library or object of the routines alone, with no console.
  --stack-budget: the most stack, in bytes, that any chain of the routines
        may use; without it the figures are reported but not judged.
  --expect: the findings this file must have, by identifier: the check
        passes when exactly these appear (a test that the check can fail).

Each finding is one line, "FILE: ID: text", with one of the identifiers
page-missing, page-flags, missing-routine, routine-outside-page,
stranger-in-page, code-outside-page, outside-call, indirect-branch,
vector-register, undecoded-code, stack-untracked, stack-budget, missing-console,
console-in-page, scenario-calls.
Exit status 0 when every check passes (or, with --expect, when exactly the
expected findings appear), 1 otherwise.
"""
import argparse
import struct
import subprocess
import sys

import capstone
import capstone.x86 as x86

from finding_report import add_expect_argument, report_findings

CONSOLE = {"main", "CallWithContext", "TestContextRoutine"}

ELF_CODE_FLAGS = 0x2 | 0x4  # SHF_ALLOC | SHF_EXECINSTR
PE_CODE_FLAGS = 0x60000020  # CNT_CODE | MEM_EXECUTE | MEM_READ
# Object-file section bits that only instruct the linker: alignment and COMDAT.
COFF_LINKER_ONLY_FLAGS = 0x00F00000 | 0x00001000
COFF_MACHINES = {0x14C: capstone.CS_MODE_32, 0x8664: capstone.CS_MODE_64}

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
# Instructions that move the stack pointer by whole words: how many.
PUSHES = {"push": 1, "pushf": 1, "pushfd": 1, "pushfq": 1, "pusha": 8, "pushal": 8}
POPS = {"pop": 1, "popf": 1, "popfd": 1, "popfq": 1, "popa": 8, "popal": 8}
STACK_POINTERS = {x86.X86_REG_RSP, x86.X86_REG_ESP, x86.X86_REG_SP}
FRAME_POINTERS = {x86.X86_REG_RBP, x86.X86_REG_EBP}
# Objects have no addresses: each section is laid out at a base of its own.
OBJECT_SECTION_SPACING = 1 << 24


class Section:
    def __init__(self, name, address, data, flags, code):
        self.name, self.address, self.data, self.flags, self.code = name, address, data, flags, code

    def holds(self, address):
        return self.address <= address < self.address + len(self.data)


class Relocation:
    """A reference from code to a symbol, in an object file.

    A branch through it lands on symbol + addend + (the displacement the
    instruction holds) + bias: ELF addends count from the displacement
    field, COFF ones from the end of the instruction.
    """

    def __init__(self, symbol, address, addend, bias):
        self.symbol, self.address, self.addend, self.bias = symbol, address, addend, bias


class Binary:
    """Sections, function symbols and, for objects, relocations of a file."""

    def __init__(self, path, nm):
        self.path = path
        self.sections = []
        self.functions = {}  # name -> address
        self.sizes = {}  # name -> size, where the file records one
        self.relocations = {}  # address of the relocated field -> Relocation
        self.undefined = []  # names an object needs from elsewhere
        self.is_object = False
        with open(path, "rb") as f:
            head = f.read(4)
        if head == b"\x7fELF":
            self._load_elf(path)
        elif head[:2] == b"MZ":
            self._load_pe(path, nm)
        elif struct.unpack("<H", head[:2])[0] in COFF_MACHINES:
            self._load_coff_object(path)
        else:
            raise SystemExit(f"{path}: neither ELF nor PE nor a COFF object")

    def _load_elf(self, path):
        from elftools.elf.elffile import ELFFile
        from elftools.elf.relocation import RelocationSection
        with open(path, "rb") as f:
            elf = ELFFile(f)
            self.mode = capstone.CS_MODE_64 if elf.elfclass == 64 else capstone.CS_MODE_32
            self.code_flags = ELF_CODE_FLAGS
            self.is_object = elf["e_type"] == "ET_REL"
            base = {}
            for index, s in enumerate(elf.iter_sections()):
                if s["sh_flags"] & 0x2:  # allocated
                    address = index * OBJECT_SECTION_SPACING if self.is_object else s["sh_addr"]
                    data = s.data() if s["sh_type"] != "SHT_NOBITS" else b""
                    base[index] = address
                    self.sections.append(Section(s.name, address, data, s["sh_flags"] & 0x7,
                                                 bool(s["sh_flags"] & 0x4)))
            symtab = elf.get_section_by_name(".symtab")
            if symtab is None:
                raise SystemExit(f"{path}: no symbol table (stripped?)")

            def address_of(sym):
                index = sym["st_shndx"]
                if not isinstance(index, int) or index not in base:
                    return None
                return base[index] + sym["st_value"] if self.is_object else sym["st_value"]

            for sym in symtab.iter_symbols():
                if sym["st_info"]["type"] == "STT_FUNC" and address_of(sym) is not None:
                    self.functions[sym.name] = address_of(sym)
                    self.sizes[sym.name] = sym["st_size"]
                if self.is_object and sym["st_shndx"] == "SHN_UNDEF" and sym.name:
                    self.undefined.append(sym.name)
            if not self.is_object:
                return
            for s in elf.iter_sections():
                if not isinstance(s, RelocationSection) or s["sh_info"] not in base:
                    continue
                symbols = elf.get_section(s["sh_link"])
                for r in s.iter_relocations():
                    sym = symbols.get_symbol(r["r_info_sym"])
                    name = sym.name
                    if sym["st_info"]["type"] == "STT_SECTION":
                        name = elf.get_section(sym["st_shndx"]).name
                    field = base[s["sh_info"]] + r["r_offset"]
                    addend = r["r_addend"] if r.is_RELA() else 0
                    self.relocations[field] = Relocation(name, address_of(sym), addend, 4)

    def _load_pe(self, path, nm):
        import pefile
        pe = pefile.PE(path)
        self.mode = capstone.CS_MODE_32 if pe.FILE_HEADER.Machine == 0x14C else capstone.CS_MODE_64
        self.code_flags = PE_CODE_FLAGS
        base = pe.OPTIONAL_HEADER.ImageBase
        for s in pe.sections:
            name = s.Name.rstrip(b"\0").decode()
            data = s.get_data()[: s.Misc_VirtualSize]
            self.sections.append(Section(name, base + s.VirtualAddress, data, s.Characteristics,
                                         bool(s.Characteristics & 0x20000000)))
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
        names = {s.name for s in self.sections}
        out = subprocess.run([nm, "--defined-only", path], check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "Tt" and parts[2] not in names:
                self.functions[self._c_name(parts[2])] = int(parts[0], 16)

    def _load_coff_object(self, path):
        # No Debian Python package reads COFF objects (pefile reads images
        # only), and their format has stood unchanged since Windows NT:
        # headers, section table, relocations and symbol table are read here
        # by their published layouts.
        with open(path, "rb") as f:
            data = f.read()
        machine, section_count, _, symbols_at, symbol_count, optional_size, _ = \
            struct.unpack_from("<HHIIIHH", data, 0)
        self.mode = COFF_MACHINES[machine]
        self.code_flags = PE_CODE_FLAGS
        self.is_object = True
        strings_at = symbols_at + 18 * symbol_count

        def string(raw):
            if raw[:4] == b"\0\0\0\0":
                offset = struct.unpack("<I", raw[4:8])[0]
                raw = data[strings_at + offset: data.index(b"\0", strings_at + offset)]
            return raw.rstrip(b"\0").decode()

        raw_sections = []
        for i in range(section_count):
            (name, _, _, size, raw_at, relocations_at, _, relocation_count, _, flags) = \
                struct.unpack_from("<8sIIIIIIHHI", data, 20 + optional_size + 40 * i)
            if name.startswith(b"/"):
                offset = int(name[1:].rstrip(b"\0"))
                name = data[strings_at + offset: data.index(b"\0", strings_at + offset)]
            address = (i + 1) * OBJECT_SECTION_SPACING
            content = data[raw_at: raw_at + size] if raw_at else b""
            self.sections.append(Section(name.rstrip(b"\0").decode(), address, content,
                                         flags & ~COFF_LINKER_ONLY_FLAGS, bool(flags & 0x20)))
            raw_sections.append((address, relocations_at, relocation_count))

        symbols = {}
        i = 0
        while i < symbol_count:
            raw, value, section, kind, storage, aux = struct.unpack_from("<8sIhHBB", data, symbols_at + 18 * i)
            name = string(raw)
            address = raw_sections[section - 1][0] + value if section > 0 else None
            symbols[i] = (name, address)
            if section > 0 and kind == 0x20:  # a function
                self.functions[self._c_name(name)] = address
            elif section == 0 and storage in (2, 105) and value == 0:  # external or weak, not common
                self.undefined.append(name)
            i += 1 + aux

        for address, relocations_at, relocation_count in raw_sections:
            for j in range(relocation_count):
                offset, index, _ = struct.unpack_from("<IIH", data, relocations_at + 10 * j)
                name, target = symbols[index]
                self.relocations[address + offset] = Relocation(name, target, 0, 0)

    def _c_name(self, name):
        # i386 C names carry one leading underscore.
        if self.mode == capstone.CS_MODE_32 and name.startswith("_"):
            return name[1:]
        return name

    def section_at(self, address):
        return next((s for s in self.sections if s.holds(address)), None)

    def in_page(self, address):
        section = self.section_at(address) if address is not None else None
        return section is not None and section.name == "PAGE"

    def function_bounds(self, name):
        """From the function's address to its recorded size, or else to the
        next symbol in its section."""
        start = self.functions[name]
        section = self.section_at(start)
        if self.sizes.get(name):
            return start, start + self.sizes[name]
        later = [a for a in self.functions.values() if a > start and section.holds(a)]
        return start, min(later, default=section.address + len(section.data))

    def function_at(self, address):
        return next((n for n, a in self.functions.items() if a == address), None)


def disassemble(binary, start, end):
    section = binary.section_at(start)
    md = capstone.Cs(capstone.CS_ARCH_X86, binary.mode)
    md.detail = True
    code = section.data[start - section.address: end - section.address]
    return list(md.disasm(code, start))


def branch_target(binary, insn):
    """Where a direct call or jump lands, as (address, symbol name or None);
    (None, None) for an indirect one. A relocated branch lands on its symbol,
    which has no address when the object does not define it."""
    op = insn.operands[0] if insn.operands else None
    if op is None or op.type != x86.X86_OP_IMM:
        return None, None
    for field in range(insn.address + 1, insn.address + insn.size):
        r = binary.relocations.get(field)
        if r is not None:
            if r.address is None:
                return None, r.symbol
            displacement = op.imm - (insn.address + insn.size)
            return r.address + r.addend + displacement + r.bias, r.symbol
    return op.imm, None


def check_page(binary, routines):
    """PAGE, its routines and its machine code."""
    findings = []
    pages = [s for s in binary.sections if s.name == "PAGE"]
    if not pages:
        return [("page-missing", "no section named PAGE")]
    for page in pages:
        if page.flags != binary.code_flags:
            findings.append(("page-flags", f"PAGE attributes are {page.flags:#x}, not code only ({binary.code_flags:#x})"))

    missing = sorted(routines - binary.functions.keys())
    if missing:
        return findings + [("missing-routine", f"{name}: no such function") for name in missing]
    for name in sorted(routines):
        if not binary.in_page(binary.functions[name]):
            where = binary.section_at(binary.functions[name])
            findings.append(("routine-outside-page", f"{name} lies in {where.name if where else '?'}, not PAGE"))
    strangers = sorted(n for n, a in binary.functions.items() if binary.in_page(a) and n not in routines)
    if strangers:
        findings.append(("stranger-in-page", f"PAGE holds functions that are not range-table routines: {strangers}"))
    if binary.is_object:
        for s in binary.sections:
            if s.code and s.name != "PAGE" and s.data:
                findings.append(("code-outside-page", f"section {s.name} holds {len(s.data)} bytes of code"))
        for name in sorted(set(binary.undefined)):
            findings.append(("outside-call", f"needs {name} from outside the routines"))

    for page in pages:
        insns = disassemble(binary, page.address, page.address + len(page.data))
        decoded = insns[-1].address + insns[-1].size if insns else page.address
        if decoded < page.address + len(page.data):
            findings.append(("undecoded-code", f"PAGE+{decoded - page.address:#x}: no instruction decodes here"))
        for insn in insns:
            where = f"PAGE+{insn.address - page.address:#x}: {insn.mnemonic} {insn.op_str}"
            if insn.group(capstone.CS_GRP_CALL) or insn.group(capstone.CS_GRP_JUMP):
                target, symbol = branch_target(binary, insn)
                if target is None and symbol is None:
                    findings.append(("indirect-branch", f"{where}: indirect branch"))
                elif target is not None and not binary.in_page(target):
                    findings.append(("outside-call", f"{where}: leaves PAGE"))
                # A branch to an undefined symbol is reported with the symbol.
            read, written = insn.regs_access()
            others = {insn.reg_name(r) for r in (*read, *written)} - GENERAL_REGISTERS
            if others:
                findings.append(("vector-register", f"{where}: touches {sorted(others)}"))
            elif any(insn.group(g) for g in FORBIDDEN_GROUPS):
                findings.append(("vector-register", f"{where}: not a general-register instruction"))
    return findings


class StackUntracked(Exception):
    pass


def frame_of(binary, name):
    """The most stack the routine itself uses on any path through it, return
    address included, and each call it makes to a function of the file:
    [(stack in use at the call, callee)]. A tail call reuses the caller's
    return address, so its stack in use leaves that out."""
    width = 8 if binary.mode == capstone.CS_MODE_64 else 4
    start, end = binary.function_bounds(name)
    insns = {i.address: i for i in disassemble(binary, start, end)}
    deepest = width
    calls = []
    seen = {}
    work = [(start, width, None)]  # address, stack in use, frame pointer's depth
    while work:
        address, depth, frame = work.pop()
        while address in insns and seen.get(address, -1) < depth:
            seen[address] = depth
            insn = insns[address]
            if depth > 1 << 20:
                raise StackUntracked(f"{name}: the stack grows in a loop")
            # Code may use memory below the stack pointer (the red zone of
            # the System V ABI): that is stack in use too.
            for op in insn.operands:
                if op.type == x86.X86_OP_MEM and op.mem.base in STACK_POINTERS and op.mem.disp < 0:
                    deepest = max(deepest, depth - op.mem.disp)
            depth, frame, next_address = step(binary, name, insn, depth, frame, width, insns, work, calls)
            deepest = max(deepest, depth)
            if next_address is None:
                break
            address = next_address
    return deepest, calls


def step(binary, name, insn, depth, frame, width, insns, work, calls):
    """The stack in use and frame pointer after one instruction, and the next
    instruction on this path (None where the path ends)."""
    m = insn.mnemonic
    ops = insn.operands
    following = insn.address + insn.size
    first = ops[0] if ops else None
    second = ops[1] if len(ops) > 1 else None

    def is_reg(op, regs):
        return op is not None and op.type == x86.X86_OP_REG and op.reg in regs

    if m in PUSHES:
        return depth + PUSHES[m] * width, frame, following
    if m in POPS:
        if is_reg(first, FRAME_POINTERS):
            frame = None
        return depth - POPS[m] * width, frame, following
    if m in ("sub", "add") and is_reg(first, STACK_POINTERS):
        if second.type != x86.X86_OP_IMM:
            raise StackUntracked(f"{name}: {m} {insn.op_str}")
        return depth + (second.imm if m == "sub" else -second.imm), frame, following
    if m == "and" and is_reg(first, STACK_POINTERS) and second.type == x86.X86_OP_IMM:
        return depth + (-second.imm - width), frame, following  # worst-case alignment
    if m == "mov" and is_reg(first, FRAME_POINTERS) and is_reg(second, STACK_POINTERS):
        return depth, depth, following
    if m == "mov" and is_reg(first, STACK_POINTERS) and is_reg(second, FRAME_POINTERS) and frame is not None:
        return frame, frame, following
    if m == "lea" and is_reg(first, STACK_POINTERS):
        if second.mem.base in STACK_POINTERS and second.mem.index == 0:
            return depth - second.mem.disp, frame, following
        if second.mem.base in FRAME_POINTERS and second.mem.index == 0 and frame is not None:
            return frame - second.mem.disp, frame, following
        raise StackUntracked(f"{name}: lea {insn.op_str}")
    if m == "leave" and frame is not None:
        return frame - width, None, following
    if m == "enter":
        return depth + width + first.imm, depth + width, following
    if insn.group(capstone.CS_GRP_RET):
        return depth, frame, None
    if insn.group(capstone.CS_GRP_CALL):
        target, _ = branch_target(binary, insn)
        if target == following:
            # A call to the next instruction reads the instruction pointer and
            # leaves its return address on the stack.
            return depth + width, frame, following
        callee = binary.function_at(target) if target is not None else None
        if callee is not None:
            calls.append((depth, callee))
        return depth, frame, following
    if insn.group(capstone.CS_GRP_JUMP):
        target, _ = branch_target(binary, insn)
        unconditional = m == "jmp"
        if target is not None and target in insns:
            if unconditional:
                return depth, frame, target
            work.append((target, depth, frame))
        elif target is not None and binary.function_at(target) is not None:
            calls.append((depth - width, binary.function_at(target)))  # a tail call
        return depth, frame, None if unconditional else following
    _, written = insn.regs_access()
    if set(written) & STACK_POINTERS:
        raise StackUntracked(f"{name}: {m} {insn.op_str}")
    return depth, frame, following


def check_stack(binary, routines, budget):
    """Each routine's frame and the deepest chain of calls among the routines."""
    frames, calls = {}, {}
    try:
        for name in sorted(routines):
            frames[name], calls[name] = frame_of(binary, name)
    except StackUntracked as e:
        return [("stack-untracked", f"cannot follow the stack pointer in {e}")], None

    chains = {}

    def chain(name, path):
        if name in path:
            raise StackUntracked(f"a recursion: {' > '.join(path + (name,))}")
        if name not in chains:
            best = (frames[name], (name,))
            for depth, callee in calls[name]:
                if callee in routines:
                    below, below_path = chain(callee, path + (name,))
                    best = max(best, (depth + below, (name,) + below_path))
            chains[name] = best
        return chains[name]

    try:
        deepest, path = max(chain(name, ()) for name in sorted(routines))
    except StackUntracked as e:
        return [("stack-untracked", str(e))], None
    report = (", ".join(f"{n} {frames[n]}" for n in sorted(routines, key=lambda n: -frames[n]))
              + f"; deepest chain {' > '.join(path)}: {deepest} bytes")
    if budget is not None:
        report += f", budget {budget}"
        if deepest > budget:
            return [("stack-budget", f"{' > '.join(path)} uses {deepest} bytes of stack, over the budget of {budget}")], report
    return [], report


def check_console(binary, routines, scenario_calls):
    """The console's functions lie outside PAGE and call into it."""
    findings = []
    missing = sorted(CONSOLE - binary.functions.keys())
    if missing:
        return [("missing-console", f"{name}: no such function") for name in missing]
    for name in sorted(CONSOLE):
        if binary.in_page(binary.functions[name]):
            findings.append(("console-in-page", f"the console's {name} lies in PAGE"))

    main_start, main_end = binary.function_bounds("main")
    address_of = {binary.functions[n]: n for n in routines}
    calls = {}
    for insn in disassemble(binary, main_start, main_end):
        if insn.group(capstone.CS_GRP_CALL):
            name = address_of.get(branch_target(binary, insn)[0])
            if name:
                calls[name] = calls.get(name, 0) + 1
    for name, count in scenario_calls.items():
        if calls.get(name, 0) != count:
            findings.append(("scenario-calls", f"main calls {name} {calls.get(name, 0)} times, not {count}"))
    return findings


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--routines", nargs="+", required=True, metavar="NAME")
    parser.add_argument("--calls", nargs="*", default=[], metavar="NAME=N")
    parser.add_argument("--nm", help="nm of the toolchain that built a PE executable")
    parser.add_argument("--routines-only", action="store_true",
                        help="a library or object of the routines alone: skip the console's checks")
    parser.add_argument("--stack-budget", type=int, metavar="BYTES",
                        help="the most stack any chain of the routines may use")
    add_expect_argument(parser)
    args = parser.parse_args(argv)
    routines = set(args.routines)
    scenario_calls = {name: int(count) for name, count in (c.split("=") for c in args.calls)}
    binary = Binary(args.file, args.nm)
    findings = check_page(binary, routines)
    report = None
    if not any(f[0] in ("page-missing", "missing-routine") for f in findings):
        stack_findings, report = check_stack(binary, routines, args.stack_budget)
        findings += stack_findings
    if not args.routines_only:
        findings += check_console(binary, routines, scenario_calls)
    if report:
        print(f"{args.file}: stack: {report}")
    return report_findings(args.file, findings, args.expect,
                           f"PAGE holds the {len(routines)} routines, code flags only, "
                           "no call out, no indirect branch, general registers only")


if __name__ == "__main__":
    sys.exit(main())
