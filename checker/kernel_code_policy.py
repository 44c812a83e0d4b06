"""What the range-table routines' machine code may execute, stated once.

Kernel code on 32-bit Windows may not touch x87, MMX, SSE or AVX state
without saving it first, may not leave its own code by an indirect branch
(a jump table's jump, a call through a pointer), and a library of routines
for a driver has no business with port I/O or privileged instructions of
its own: the driver does its port I/O itself. A trap that stops the
machine is none of these. page_check.py holds every
instruction of PAGE, in each image and object it is given, to these rules
(the instrumented builds, which call their runtimes by design, are not
given to it); the emulated runs (emulator/) add what only execution
shows.

Each rule names the finding it gives, as the checks report it.
"""
import capstone.x86 as x86

# Registers kernel code may touch: the general ones, flags, the instruction
# pointer and segment registers. Anything else read or written is a
# vector-register finding (VECTOR_FINDING).
GENERAL_REGISTERS = frozenset({
    *(f"{p}{r}" for p in ("r", "e", "") for r in ("ax", "bx", "cx", "dx", "si", "di", "bp", "sp", "ip")),
    "al", "ah", "bl", "bh", "cl", "ch", "dl", "dh", "sil", "dil", "bpl", "spl",
    # r8 to r15; r7 is no register's name, and r16 is APX's (below): the
    # edges show at r8 and r15 (binary.doctored.extra_general_registers),
    # and at r15 and r16 in APX's encoding (binary.doctored.apx_r15, apx_r16).
    *(f"r{n}{s}" for n in range(8, 16) for s in ("", "d", "w", "b")),
    "rflags", "eflags", "flags",
    "cs", "ds", "es", "fs", "gs", "ss",  # segment prefixes, as in padding nops
})
VECTOR_FINDING = "vector-register"

# APX's general registers, r16 to r31: a kernel saves them only with the
# extended processor state, as it saves vector registers, so kernel code
# that touches them without saving that state corrupts the thread it
# interrupted. Capstone 4 and 5 decode no instruction that names them;
# apx.py reads those that the model of the routines meets (routine_model.py).
EXTENDED_REGISTERS = frozenset(f"r{n}{s}" for n in range(16, 32) for s in ("", "d", "w", "b"))
EXTENDED_REGISTER_FINDING = "extended-general-register"

# Instruction groups of the floating-point and vector units, forbidden even
# where Capstone names no register they touch (a vector-register finding).
FORBIDDEN_GROUPS = {
    getattr(x86, f"X86_GRP_{name}"): name for name in (
        "FPU", "MMX", "3DNOW", "SSE1", "SSE2", "SSE3", "SSSE3", "SSE41", "SSE42", "SSE4A",
        "AVX", "AVX2", "AVX512", "F16C", "FMA", "FMA4", "XOP", "AES", "SHA", "PCLMUL")
}

# Prefetches are hints to the caches: they read no register but their
# address's and leave no state behind, so the unit they came with (SSE,
# 3DNow!) makes them no vector-register finding. GCC puts them in loops at
# -O3 for processors whose tuning asks for them (-march=k8, nano).
PREFETCH_INSTRUCTIONS = frozenset(getattr(x86, f"X86_INS_{name}") for name in (
    "PREFETCH", "PREFETCHW", "PREFETCHNTA", "PREFETCHT0", "PREFETCHT1", "PREFETCHT2"))

# Privileged instructions, software interrupts and returns from them, and
# port I/O with the interrupt flag instructions that go with it.
PRIVILEGED_GROUPS = {x86.X86_GRP_PRIVILEGE, x86.X86_GRP_INT, x86.X86_GRP_IRET}
PORT_IO_INSTRUCTIONS = frozenset(getattr(x86, f"X86_INS_{name}") for name in (
    "IN", "OUT", "INSB", "INSW", "INSD", "OUTSB", "OUTSW", "OUTSD", "CLI", "STI"))
PRIVILEGED_FINDING = "privileged-instruction"

# int3, the breakpoint, is a trap and no privileged instruction: compilers
# pad code with it and put it where no path may go on, such as after a call
# that does not return. Reached in kernel code without a debugger, it stops
# the machine (a bug check), and an emulated run stops there as well: so it
# is no finding here, and whether a path reaches one is for the emulated
# runs to show. Every other software interrupt (int n, int1, into) enters
# the kernel and stays a privileged-instruction finding.
TRAP_INSTRUCTIONS = frozenset({x86.X86_INS_INT3})

# Calls and jumps: direct, to code in PAGE. An indirect one is an
# indirect-branch finding; one that leaves PAGE, an outside-call finding.
INDIRECT_BRANCH_FINDING = "indirect-branch"
OUTSIDE_CALL_FINDING = "outside-call"


def instruction_findings(insn):
    """The findings of one decoded instruction (with details) against the
    register, group and privilege rules, as (finding, reason) pairs."""
    findings = []
    read, written = insn.regs_access()
    others = {insn.reg_name(r) for r in (*read, *written)} - GENERAL_REGISTERS
    extended = others & EXTENDED_REGISTERS
    if extended:
        findings.append(extended_register_finding(sorted(extended)))
    others -= extended
    if others:
        findings.append((VECTOR_FINDING, f"touches {sorted(others)}"))
    elif insn.id not in PREFETCH_INSTRUCTIONS:
        groups = sorted(FORBIDDEN_GROUPS[g] for g in insn.groups if g in FORBIDDEN_GROUPS)
        if groups:
            findings.append((VECTOR_FINDING, f"an instruction of {', '.join(groups)}"))
    if insn.id in TRAP_INSTRUCTIONS:
        return findings
    if insn.id in PORT_IO_INSTRUCTIONS or any(insn.group(g) for g in PRIVILEGED_GROUPS):
        findings.append((PRIVILEGED_FINDING, "a privileged or port I/O instruction"))
    return findings


def extended_register_finding(registers):
    """The finding of an instruction that uses the APX registers named."""
    return EXTENDED_REGISTER_FINDING, f"uses {', '.join(registers)}, which a kernel saves only with the extended processor state"
