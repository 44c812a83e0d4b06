"""The placement and code checks: PAGE holds the routines and nothing else,
with the attributes of code, and their machine code stays in PAGE and
touches general registers only."""
import capstone
import capstone.x86 as x86

from binary_file import branch_target, disassemble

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
