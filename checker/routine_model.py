"""The routines' code, modelled once per file: each routine's entry, its
extent, and its instructions, found by following its own control flow from
the entry (recursive descent, as Ghidra and radare2 discover functions)
rather than by sweeping its section. A driver's own code may share PAGE with
the routines; only what a routine's paths reach is its code.

The extent comes from the file's symbols and debug info (binary_file.py):
the PDB's procedure records, ELF symbol sizes, or else the next function
symbol in the section. A path stays within its routine's extent; it ends at
a return, an unconditional jump, an indirect jump, a trap or hlt.

Every edge that leaves a routine's extent is kept: a call or jump to another
routine's entry is a call among the routines; any other is an exit, which
the rules judge (kernel_code_policy.py).
"""
import capstone
import capstone.x86 as x86

from apx import apx_instruction
from binary_file import branch_target

# Instructions after which a path goes no further: the breakpoint and ud2
# are traps, hlt stops the processor. The emulated runs' coverage stops its
# paths at the same ones.
PATH_ENDS = frozenset({x86.X86_INS_INT3, x86.X86_INS_UD2, x86.X86_INS_HLT})


class Exit:
    """A branch, or a path's fall past the routine's end, to somewhere other
    than another routine's entry: target is the address (None where it is
    indirect or an undefined symbol), symbol the name a relocation gives."""

    def __init__(self, insn, target, symbol, kind):
        self.insn, self.target, self.symbol, self.kind = insn, target, symbol, kind


class RoutineCode:
    """One routine: entry, extent [entry, end), instructions by address, the
    APX instructions that Capstone does not decode (apx.Apx by address), the
    calls it makes among the routines (instruction, callee), its exits, and
    the addresses where a path met bytes from which no instruction decodes."""

    def __init__(self, name, entry, end):
        self.name, self.entry, self.end = name, entry, end
        self.instructions = {}
        self.apx = {}
        self.calls = []
        self.exits = []
        self.undecoded = []

    def holds(self, address):
        return address is not None and self.entry <= address < self.end


class RoutineModel:
    """The named routines of a Binary that defines them all."""

    def __init__(self, binary, routines):
        self.binary = binary
        self.md = capstone.Cs(capstone.CS_ARCH_X86, binary.mode)
        self.md.detail = True
        self.entries = {binary.functions[n]: n for n in sorted(routines)}
        self.routines = {}
        for name in sorted(routines):
            start, end = binary.function_bounds(name)
            self.routines[name] = self._descend(RoutineCode(name, start, end))

    def instructions(self):
        """Every instruction of every routine, in address order, each once
        (routines folded to one body by the linker share them)."""
        seen = {}
        for code in self.routines.values():
            seen.update(code.instructions)
        return [seen[a] for a in sorted(seen)]

    def _decode(self, code, address):
        """The instruction at address, within the routine's extent: Capstone's,
        else an APX instruction (apx.Apx), else None. The one place where
        bytes that Capstone cannot decode are met."""
        section = self.binary.section_at(address)
        if section is None:
            return None
        end = min(code.end, section.address + len(section.data))
        data = section.data[address - section.address: end - section.address]
        insn = next(self.md.disasm(data, address, 1), None)
        if insn is not None:
            return insn
        bits = 64 if self.binary.mode == capstone.CS_MODE_64 else 32
        return apx_instruction(section.data[:end - section.address], address - section.address, bits)

    def _edge(self, code, insn, target, symbol, kind):
        """A branch's target outside the routine's own extent."""
        callee = self.entries.get(target) if target is not None else None
        if callee is not None:
            code.calls.append((insn, callee))
        else:
            code.exits.append(Exit(insn, target, symbol, kind))

    def _descend(self, code):
        work = [code.entry]
        while work:
            address = work.pop()
            insn = None
            while code.holds(address) and address not in code.instructions and address not in code.apx:
                insn = self._decode(code, address)
                if insn is None:
                    code.undecoded.append(address)
                    break
                if not isinstance(insn, capstone.CsInsn):
                    # An APX instruction: the path goes on past it, unless
                    # it branches or sets the stack pointer, where no path
                    # past it is known and the stack walk stops.
                    code.apx[address] = insn
                    if insn.stack is None:
                        break
                    address += insn.length
                    insn = None
                    continue
                code.instructions[address] = insn
                following = address + insn.size
                if insn.group(capstone.CS_GRP_RET) or insn.id in PATH_ENDS:
                    break
                if insn.group(capstone.CS_GRP_CALL) or insn.group(capstone.CS_GRP_JUMP):
                    target, symbol = branch_target(self.binary, insn)
                    jump = insn.group(capstone.CS_GRP_JUMP)
                    unconditional = insn.id == x86.X86_INS_JMP
                    if target is None and symbol is None:
                        code.exits.append(Exit(insn, None, None, "indirect"))
                    elif code.holds(target):
                        if jump and unconditional:
                            address = target
                            continue
                        work.append(target)
                    else:
                        self._edge(code, insn, target, symbol, "jump" if jump else "call")
                    if unconditional:
                        break
                address = following
            else:
                # The path left the extent without a branch: it runs on into
                # whatever follows the routine. After a call, that is a call
                # that does not return, judged as the call.
                if insn is not None and not code.holds(address) and not insn.group(capstone.CS_GRP_CALL):
                    self._edge(code, insn, address, None, "fall")
        return code


class PageImage:
    """What extract_image.py wrote of an image, read as a Binary for the
    model: PAGE's bytes at their address and the routines' entries, each
    routine's extent reaching to the next entry or PAGE's end."""

    def __init__(self, wide, page_address, page, entries):
        from binary_file import Section
        self.mode = capstone.CS_MODE_64 if wide else capstone.CS_MODE_32
        self.sections = [Section("PAGE", page_address, bytes(page), 0, True)]
        self.functions = dict(entries)
        self.relocations = {}

    def section_at(self, address):
        return next((s for s in self.sections if s.holds(address)), None)

    def function_bounds(self, name):
        start = self.functions[name]
        page = self.sections[0]
        later = [a for a in self.functions.values() if a > start]
        return start, min(later, default=page.address + len(page.data))
