#!/usr/bin/python3
"""Takes from a built image what the emulated runs need: the bytes of its
PAGE section, PAGE's link address, the image's extent, the calling
convention of its routines and the address of each range-table routine.

Usage: extract_image.py IMAGE OUTDIR --routines NAME... [--nm NM | --pdb PDB]
  --nm: the toolchain's nm, which reads a PE image's COFF symbols;
  --pdb: the image's PDB, read with llvm-pdbutil;
  without either, a PE image's exports name the routines (the DLL of the
  routines).

The image is read as the kernel-code checks read it (binary_file.py). An x64
PE image's routines follow Microsoft's convention, an x86-64 ELF image's the
System V one; an x86 PE image's are cdecl or stdcall, as their names'
decoration says (_Name@N) or, for undecorated names, their returns: a
stdcall routine pops its arguments (ret N). Any other is refused, named.
Writes OUTDIR/page.bin and OUTDIR/image.txt, one "key value" pair a line:
  name IMAGE-FILE-NAME
  convention cdecl | stdcall | microsoft-x64 | sysv-x64
  page ADDRESS
  extent START END       (where the loaded image lies, to past its end)
  routine NAME ADDRESS   (one line per routine)
  instruction ADDRESS    (one line per instruction of the routines, as
                          routine_model.py finds them: what coverage judges)
"""
import argparse
import os
import sys

import capstone

from binary_file import Binary, CannotCheck
from routine_model import RoutineModel

WORD_CONVENTIONS = {
    ("elf", capstone.CS_MODE_64): "sysv-x64",
    ("pe", capstone.CS_MODE_64): "microsoft-x64",
}


def returns_of(code):
    """The bytes each return of the routine pops beyond its return address."""
    return {(i.operands[0].imm if i.operands else 0)
            for i in code.instructions.values() if i.group(capstone.CS_GRP_RET)}


def convention_of(model):
    """The one calling convention of the routines, by the image's machine,
    their decoration or their code; CannotCheck names one the emulated runs
    cannot call, or routines that differ."""
    binary = model.binary
    if (binary.format, binary.mode) in WORD_CONVENTIONS:
        return WORD_CONVENTIONS[binary.format, binary.mode]
    if binary.format != "pe":
        raise CannotCheck(f"{binary.path}: not an x86-64 ELF image nor an x86 or x64 PE image")
    found = {}
    for r, code in sorted(model.routines.items()):
        convention = binary.conventions.get(r, (None,))[0]
        if convention is None:
            popped = returns_of(code)
            convention = "stdcall" if popped and 0 not in popped else "cdecl" if popped == {0} else None
            if convention is None:
                raise CannotCheck(f"{binary.path}: {r}: no decoration, and its returns pop "
                                  f"{sorted(popped)} bytes: no convention the emulated runs can call")
        found.setdefault(convention, []).append(r)
    if len(found) > 1:
        raise CannotCheck(f"{binary.path}: routines of different conventions: "
                          + "; ".join(f"{c}: {' '.join(rs)}" for c, rs in sorted(found.items())))
    convention = next(iter(found))
    if convention not in ("cdecl", "stdcall"):
        raise CannotCheck(f"{binary.path}: the routines are {convention}, "
                          "a convention the emulated runs cannot call (cdecl and stdcall only, on x86)")
    return convention


def extract(model, outdir):
    """Writes OUTDIR's files for the routines; returns their convention."""
    binary, routines = model.binary, sorted(model.routines)
    convention = convention_of(model) if not binary.is_object else None
    if convention is None:
        raise CannotCheck(f"{binary.path}: not an x86-64 ELF image nor an x86 or x64 PE image")
    page = next((s for s in binary.sections if s.name == "PAGE"), None)
    if page is None:
        raise SystemExit(f"{binary.path}: no PAGE section")
    outside = [r for r in routines if not page.holds(binary.functions[r])]
    if outside:
        raise SystemExit(f"{binary.path}: {' '.join(outside)} outside PAGE")

    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "page.bin"), "wb") as f:
        f.write(page.data)
    with open(os.path.join(outdir, "image.txt"), "w") as f:
        f.write(f"name {os.path.basename(binary.path)}\n")
        f.write(f"convention {convention}\n")
        f.write(f"page {page.address:#x}\n")
        f.write("extent {:#x} {:#x}\n".format(*binary.extent))
        for r in routines:
            f.write(f"routine {r} {binary.functions[r]:#x}\n")
        for insn in model.instructions():
            f.write(f"instruction {insn.address:#x}\n")
    return convention


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("outdir")
    parser.add_argument("--routines", nargs="+", required=True)
    symbols = parser.add_mutually_exclusive_group()
    symbols.add_argument("--nm")
    symbols.add_argument("--pdb")
    args = parser.parse_args()

    binary = Binary(args.image, args.nm, args.pdb)
    missing = [r for r in args.routines if r not in binary.functions]
    if missing:
        raise SystemExit(f"{args.image}: no symbol for {' '.join(missing)}")
    extract(RoutineModel(binary, args.routines), args.outdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
