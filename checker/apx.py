"""Intel APX's encodings in x86-64 code, recognised where Capstone cannot
decode them: their length, and the extended general registers, r16 to r31,
that each names. Capstone 4 and 5 know neither the REX2 prefix nor EVEX's
map 4, so these are read by hand, by the layouts Intel publishes for APX,
with Capstone decoding what follows a REX2 prefix.

- REX2, 0xD5 and a payload byte, stands where a REX prefix would, before an
  opcode of map 0 or map 1 (0x0F): its payload holds REX's W, R, X and B
  bits and a fourth bit above each of R, X and B.
- EVEX (0x62 and three payload bytes) carries the fourth bits too: in map 4,
  the legacy integer instructions promoted by APX (new data destination,
  flags left alone, push2 and pop2), and in maps 2 and 3, BMI's general
  register instructions, 0xF0 to 0xF7.
"""
from collections import namedtuple

import capstone
import capstone.x86 as x86

LEGACY_PREFIXES = frozenset({0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65})
REX2 = 0xD5
EVEX = 0x62
# Registers by their number in an encoding, whatever their width.
GPR_NUMBERS = {
    **{name: n for n, names in enumerate((
        ("rax", "eax", "ax", "al"), ("rcx", "ecx", "cx", "cl"), ("rdx", "edx", "dx", "dl"),
        ("rbx", "ebx", "bx", "bl"), ("rsp", "esp", "sp", "spl"), ("rbp", "ebp", "bp", "bpl"),
        ("rsi", "esi", "si", "sil"), ("rdi", "edi", "di", "dil"))) for name in names},
    **{f"r{n}{s}": n for n in range(8, 16) for s in ("", "d", "w", "b")},
}
# Map 4 opcodes with an immediate, as in map 0 (shld and shrd by an
# immediate are 0x0F 0xA4 and 0xAC in map 1): a byte, or a word or a double
# word by operand size; 0xF6 and 0xF7 have one only as test, /0 and /1.
MAP4_IMM8 = frozenset({0x80, 0x83, 0xC0, 0xC1, 0x6B, 0x24, 0x2C})
MAP4_IMM_OPERAND = frozenset({0x81, 0x69})
# BMI's instructions on general registers, promoted to EVEX by APX.
BMI_OPCODES = range(0xF0, 0xF8)
# Map 4 opcodes whose ModRM reg field extends the opcode instead of naming
# a register; 0xFF /6 with ND set is push2, 0x8F /0 pop2.
MAP4_OPCODE_EXTENSIONS = frozenset({0x80, 0x81, 0x83, 0xC0, 0xC1, 0xD0, 0xD1, 0xD2, 0xD3,
                                    0xF6, 0xF7, 0xFE, 0xFF, 0x8F})
STACK_POINTER = 4
# REX2 with map 0's 0xA1 is jmpabs, a jump, where REX's is a load.
JMPABS = 0xA1

# length: its bytes; registers: the names of the extended general registers
# it uses, sorted; stack: the bytes it pushes (negative: pops), 0 where it
# leaves the stack pointer alone, None where it branches or does anything
# else with the stack pointer.
Apx = namedtuple("Apx", "length registers stack")


def _decoder():
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64)
    md.detail = True
    return md


def _registers(insn):
    """Each register slot of a decoded instruction, in order: an operand's
    register, or a memory operand's base and index, as its number 0 to 15
    or None."""
    slots = []
    for op in insn.operands:
        if op.type == x86.X86_OP_REG:
            slots.append(GPR_NUMBERS.get(insn.reg_name(op.reg)))
        elif op.type == x86.X86_OP_MEM:
            for reg in (op.mem.base, op.mem.index):
                slots.append(GPR_NUMBERS.get(insn.reg_name(reg)) if reg else None)
    return slots


def _rex2(code, at, prefixes):
    """A REX2 instruction: Capstone decodes it with REX in REX2's place, and
    each fourth bit extends the register that its REX bit changes."""
    if at + 2 >= len(code):
        return None
    payload = code[at + 1]
    map1 = payload >> 7
    rex = 0x40 | (payload & 0x0F)
    rest = (b"\x0f" if map1 else b"") + code[at + 2: at + 2 + 15]
    md = _decoder()

    def decode(rex_byte):
        return next(md.disasm(prefixes + bytes([rex_byte]) + rest, 0), None)

    insn = decode(rex)
    if insn is None:
        return None
    # REX2 is one byte longer than REX, and takes map 1's 0x0F into itself.
    length = insn.size + 1 - map1
    if at - len(prefixes) + length > len(code):
        return None
    read, written = insn.regs_access()
    if (map1 == 0 and code[at + 2] == JMPABS) or any(
            insn.group(g) for g in (capstone.CS_GRP_JUMP, capstone.CS_GRP_CALL, capstone.CS_GRP_RET)):
        stack = None
    elif insn.mnemonic in ("push", "pop"):  # and pushp, popp, their hinted forms
        stack = (2 if 0x66 in prefixes else 8) * (1 if insn.mnemonic == "push" else -1)
    elif any(GPR_NUMBERS.get(insn.reg_name(r)) == STACK_POINTER for r in (*read, *written)):
        stack = None
    else:
        stack = 0
    original = _registers(insn)
    named = set()
    for high, low in ((0x40, 0x4), (0x20, 0x2), (0x10, 0x1)):  # R4, X4, B4 over R, X, B
        if not payload & high:
            continue
        toggled = decode(rex ^ low)
        if toggled is None:
            continue
        for before, after in zip(original, _registers(toggled)):
            if before != after:
                # An index of 4 with X clear is no index, but r20 with X4 set.
                number = before if before is not None else after ^ 8
                named.add(16 + number)
    return length, named, stack


def _evex(code, at):
    """An EVEX instruction of APX's: its length from ModRM, SIB, displacement
    and immediate, and the registers its fourth bits extend."""
    if at + 6 > len(code):
        return None
    p0, p1, p2, opcode, modrm = code[at + 1: at + 6]
    mapping = p0 & 0x7
    if not (mapping == 4 or (mapping in (2, 3) and opcode in BMI_OPCODES)):
        return None
    pp = p1 & 0x3
    mod, reg, rm = modrm >> 6, (modrm >> 3) & 7, modrm & 7
    length = 6
    sib = None
    if mod != 3 and rm == 4:
        if at + length >= len(code):
            return None
        sib = code[at + length]
        length += 1
    if mod == 1:
        length += 1
    elif mod == 2 or (mod == 0 and (rm == 5 or (sib is not None and sib & 7 == 5))):
        length += 4
    if mapping == 3:
        length += 1
    elif mapping == 4:
        if opcode in MAP4_IMM8 or (opcode == 0xF6 and reg < 2):
            length += 1
        elif opcode in MAP4_IMM_OPERAND or (opcode == 0xF7 and reg < 2):
            length += 2 if pp == 1 else 4
    if at + length > len(code):
        return None
    r = (~p0 >> 4 & 1) << 4 | (~p0 >> 7 & 1) << 3 | reg
    b = (p0 >> 3 & 1) << 4 | (~p0 >> 5 & 1) << 3
    x = (~p1 >> 2 & 1) << 4 | (~p0 >> 6 & 1) << 3
    v = (~p2 >> 3 & 1) << 4 | (~p1 >> 3 & 0xF)
    named = set()
    if not (mapping == 4 and opcode in MAP4_OPCODE_EXTENSIONS):
        named.add(r)
    if mod == 3:
        named.add(b | rm)
    elif sib is not None:
        named.add(b | (sib & 7))
        if x | (sib >> 3 & 7) != STACK_POINTER:  # else no index
            named.add(x | (sib >> 3 & 7))
    elif not (mod == 0 and rm == 5):
        named.add(b | rm)
    # vvvv names a register in BMI's forms and under map 4's new data
    # destination (ND): push2's second, or an operation's result.
    new_data = mapping != 4 or p2 & 0x10
    if new_data:
        named.add(v)
    if mapping == 4 and new_data and (opcode, reg) == (0xFF, 6):
        stack = 16  # push2
    elif mapping == 4 and new_data and (opcode, reg) == (0x8F, 0):
        stack = -16  # pop2
    elif STACK_POINTER in named:
        stack = None
    else:
        stack = 0
    return length, {n for n in named if n >= 16}, stack


def apx_instruction(code, offset, bits):
    """The APX instruction at code[offset:], an Apx, or None where the bytes
    are no APX form this module knows or are cut short. APX exists in 64-bit
    code only: in 32-bit code 0xD5 is aad and 0x62 bound or EVEX."""
    if bits != 64:
        return None
    at = offset
    while at < len(code) and code[at] in LEGACY_PREFIXES:
        at += 1
    if at >= len(code):
        return None
    if code[at] == REX2:
        found = _rex2(code, at, bytes(code[offset:at]))
    elif code[at] == EVEX:
        found = _evex(code, at)
        if found is not None:
            found = (found[0] + at - offset, *found[1:])
    else:
        return None
    if found is None:
        return None
    length, named, stack = found
    return Apx(length, [f"r{n}" for n in sorted(named)], stack)
