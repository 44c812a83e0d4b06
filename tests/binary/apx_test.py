#!/usr/bin/python3
"""Tests apx.py: each instruction's length and the r16 to r31 it names,
against binutils' objdump (2.42 and later decode APX).

Without arguments: the encodings below, objdump's text beside each, taken
from the routines compiled with -mapxf by GCC 14 and clang 19 and from GNU
as 2.44; and bytes that are no APX instruction. With --objdump OBJDUMP
OBJECT...: every instruction of each object's PAGE that Capstone does not
decode, against what that objdump reads there; an object with none fails,
since it shows nothing.
"""
import argparse
import os
import re
import subprocess
import sys

import capstone

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "checker"))
from apx import apx_instruction  # noqa: E402

# (bytes, objdump's text): the length is the bytes', the registers and
# what it does to the stack the text's (stack_effect).
ENCODINGS = [
    # REX2: R4, X4 (an index of 4 is r20, not none) and B4, in maps 0 and 1,
    # with immediates, a segment prefix, RIP-relative; and no r16 or above.
    ("d5 10 89 f2", "mov %esi,%r18d"),
    ("d5 1c 89 f8", "mov %r15,%r16"),
    ("d5 0d 89 f8", "{rex2 0xd} mov %r15,%r8"),
    ("d5 4a 8d 04 9a", "lea (%rdx,%r11,4),%r16"),
    ("d5 14 39 40 04", "cmp %r8d,0x4(%r16)"),
    ("d5 28 8d 54 07 08", "lea 0x8(%rdi,%r16,1),%rdx"),
    ("d5 28 8d 1c 20", "lea (%rax,%r20,1),%rbx"),
    ("d5 4a 8d 04 20", "lea (%rax,%r12,1),%r16"),
    ("d5 18 69 c1 e8 03 00 00", "imul $0x3e8,%r17,%rax"),
    ("d5 10 f6 c0 01", "test $0x1,%r16b"),
    ("d5 11 f7 c7 00 01 00 00", "test $0x100,%r31d"),
    ("d5 44 8b 05 78 56 34 12", "mov 0x12345678(%rip),%r24d"),
    ("64 d5 48 89 40 08", "mov %r16,%fs:0x8(%rax)"),
    ("d5 d8 a4 c1 03", "shld $0x3,%r16,%r17"),
    ("d5 08 53", "pushp %rbx"),
    ("d5 08 5b", "popp %rbx"),
    ("d5 19 89 e0", "mov %rsp,%r24"),
    ("d5 00 a1 88 77 66 55 44 33 22 11", "jmpabs $0x1122334455667788"),
    # EVEX map 4: new data destination, no flags, push2 and pop2, operand
    # sizes of the immediate; maps 2 and 3: BMI.
    ("62 e4 bc 18 29 c2", "sub %r16,%rdx,%r8"),
    ("62 fc 74 10 ff f0", "push2 %r16,%r17"),
    ("62 fc 7c 10 8f c1", "pop2 %r17,%r16"),
    ("62 fc 7c 18 81 c0 78 56 34 12", "add $0x12345678,%r16d,%eax"),
    ("62 fc dc 18 83 c0 08", "add $0x8,%r16,%rsp"),
    ("62 fc 7d 18 81 c0 34 12", "add $0x1234,%r16w,%ax"),
    ("62 fc 60 18 03 44 c8 10", "add 0x10(%r16,%r17,8),%eax,%ebx"),
    ("62 ec fc 08 f1 c8", "crc32 %r16,%r17"),
    ("62 54 fc 08 01 c7", "{evex} add %r8,%r15"),
    ("62 f4 7c 1c 83 e1 03", "{nf} and $0x3,%ecx,%eax"),
    ("62 d4 44 1c ff c0", "{nf} inc %r8d,%edi"),
    ("62 f4 7f 18 42 c0", "setzub %al"),
    ("62 ea f4 00 f2 d0", "andn %r16,%r17,%r18"),
    ("62 fa fd 08 f7 d8", "shlx %rax,%r16,%rbx"),
    ("62 fb ff 08 f0 c4 03", "rorx $0x3,%r20,%rax"),
]
# (bytes, code width): no APX instruction, or one cut short.
NOT_APX = [
    ("48 89 f8", 64),                    # mov rax, rdi
    ("62 f1 7c 48 58 c1", 64),           # vaddps zmm0, zmm0, zmm1: AVX-512
    ("d5 0a", 32),                       # aad 10
    ("d5 1c 89", 64),                    # mov r16, r15 cut short
    ("62 fc 7c 18 81 c0 78 56 34", 64),  # add with its immediate cut short
]
EXTENDED = re.compile(r"%r(1[6-9]|2[0-9]|3[01])[bwd]?\b")
STACK_POINTER = re.compile(r"%(rsp|esp|sp|spl)\b")
PUSHES = {"push2": 16, "pop2": -16, "pushp": 8, "popp": -8, "push": 8, "pop": -8}


def stack_effect(text):
    """The bytes an instruction of objdump's text pushes, 0, or None where
    it branches or does anything else with the stack pointer."""
    mnemonic = text.split("} ")[-1].split()[0]
    if mnemonic in PUSHES:
        return PUSHES[mnemonic]
    if mnemonic.startswith("j") or mnemonic.startswith("call") or STACK_POINTER.search(text):
        return None
    return 0


def named(text):
    return sorted({f"r{n}" for n in EXTENDED.findall(text)}, key=lambda r: int(r[1:]))


def check(code, text, where):
    """A failure's description, or None."""
    want = (len(code), named(text), stack_effect(text))
    # Bytes after the instruction must not change its length.
    got = apx_instruction(code + b"\x90\x90", 0, 64)
    if got is None or tuple(got) != want:
        return f"{where}: {code.hex(' ')} ({text}): apx.py reads {got}, objdump {want}"
    return None


def table():
    failures = [check(bytes.fromhex(h), text, "table") for h, text in ENCODINGS]
    for h, bits in NOT_APX:
        got = apx_instruction(bytes.fromhex(h), 0, bits)
        if got is not None:
            failures.append(f"table: {h} in {bits}-bit code is no APX instruction, apx.py reads {got}")
    return [f for f in failures if f], len(ENCODINGS) + len(NOT_APX)


def against_objdump(objdump, path):
    """Every instruction of PAGE that Capstone does not decode, each on its
    own bytes as objdump shows them."""
    listing = subprocess.run([objdump, "-d", "-j", "PAGE", "--insn-width=16", path],
                             capture_output=True, text=True, check=True).stdout
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64)
    failures, checked = [], 0
    for line in listing.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\t([0-9a-f ]+)\t(.*)$", line)
        if not m:
            continue
        code = bytes.fromhex(m[2].replace(" ", ""))
        insn = next(md.disasm(code, 0), None)
        if insn is not None and insn.size == len(code):
            continue
        checked += 1
        failures.append(check(code, m[3], f"{path} PAGE+{m[1]}"))
    if not checked:
        failures.append(f"{path}: PAGE holds no instruction that Capstone does not decode")
    return [f for f in failures if f], checked


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", help="an objdump that decodes APX, to check OBJECTs against")
    parser.add_argument("objects", nargs="*")
    args = parser.parse_args()
    if bool(args.objdump) != bool(args.objects):
        parser.error("--objdump and OBJECTs go together")
    if args.objdump:
        failures, checked = [], 0
        for path in args.objects:
            f, n = against_objdump(args.objdump, path)
            failures += f
            checked += n
    else:
        failures, checked = table()
    for failure in failures:
        print(failure)
    print(f"{checked} instructions checked, {len(failures)} wrong")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
