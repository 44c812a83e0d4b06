#!/usr/bin/python3
"""Takes from a built image what the emulated runs need: the bytes of its
PAGE section, PAGE's link address, the calling convention of its machine and
the address of each range-table routine.

Usage: extract_image.py IMAGE OUTDIR --routines NAME... [--nm NM]
  --nm: the toolchain's nm, which reads a PE image's COFF symbols; without it
        a PE image's exports name the routines (the DLL of the routines).

The image is read as the kernel-code checks read it (tests/binary).
Writes OUTDIR/page.bin and OUTDIR/image.txt, one "key value" pair a line:
  name IMAGE-FILE-NAME
  convention cdecl | microsoft-x64 | sysv-x64
  page ADDRESS
  routine NAME ADDRESS   (one line per routine)
"""
import argparse
import os
import sys

import capstone

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "binary"))
from binary_file import Binary  # noqa: E402

CONVENTIONS = {
    ("elf", capstone.CS_MODE_64): "sysv-x64",
    ("pe", capstone.CS_MODE_32): "cdecl",
    ("pe", capstone.CS_MODE_64): "microsoft-x64",
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("outdir")
    parser.add_argument("--routines", nargs="+", required=True)
    parser.add_argument("--nm")
    args = parser.parse_args()

    binary = Binary(args.image, args.nm)
    convention = CONVENTIONS.get((binary.format, binary.mode))
    if convention is None or binary.is_object:
        raise SystemExit(f"{args.image}: not an x86-64 ELF image nor an x86 or x64 PE image")
    page = next((s for s in binary.sections if s.name == "PAGE"), None)
    if page is None:
        raise SystemExit(f"{args.image}: no PAGE section")
    missing = [r for r in args.routines if r not in binary.functions]
    if missing:
        raise SystemExit(f"{args.image}: no symbol for {' '.join(missing)}")
    outside = [r for r in args.routines if not page.holds(binary.functions[r])]
    if outside:
        raise SystemExit(f"{args.image}: {' '.join(outside)} outside PAGE")

    os.makedirs(args.outdir, exist_ok=True)
    with open(os.path.join(args.outdir, "page.bin"), "wb") as f:
        f.write(page.data)
    with open(os.path.join(args.outdir, "image.txt"), "w") as f:
        f.write(f"name {os.path.basename(args.image)}\n")
        f.write(f"convention {convention}\n")
        f.write(f"page {page.address:#x}\n")
        for r in args.routines:
            f.write(f"routine {r} {binary.functions[r]:#x}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
