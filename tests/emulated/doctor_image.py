#!/usr/bin/python3
"""Makes a doctored copy of what extract_image.py took from an image: one
routine's first bytes replaced by a few instructions of machine code, for a
fault no compiler makes on purpose and the emulated runs must still catch.

Usage: doctor_image.py IMAGE-DIR OUTDIR --routine NAME --code HEX [--extent START END]
  HEX: the bytes to write at the routine's entry, such as "8b442440c3"
       (mov eax, [esp + 0x40]; ret); they must fit in PAGE.
  --extent: the image said to lie there instead, which moves the emulator's
       regions out of its way.

OUTDIR gets page.bin and image.txt as extract_image.py writes them, the
image named for OUTDIR and its instructions found again in the doctored
code.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "checker"))
from routine_model import PageImage, RoutineModel  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image_dir")
    parser.add_argument("outdir")
    parser.add_argument("--routine", required=True)
    parser.add_argument("--code", required=True, type=bytes.fromhex)
    parser.add_argument("--extent", nargs=2, metavar=("START", "END"))
    args = parser.parse_args()

    with open(os.path.join(args.image_dir, "image.txt")) as f:
        lines = f.read().splitlines()
    with open(os.path.join(args.image_dir, "page.bin"), "rb") as f:
        page = bytearray(f.read())
    fields = [line.split() for line in lines]
    page_address = next(int(f[1], 16) for f in fields if f[0] == "page")
    entry = next((int(f[2], 16) for f in fields if f[:2] == ["routine", args.routine]), None)
    if entry is None:
        raise SystemExit(f"{args.image_dir}: no routine {args.routine}")
    offset = entry - page_address
    if offset < 0 or offset + len(args.code) > len(page):
        raise SystemExit(f"{args.image_dir}: {len(args.code)} bytes at {args.routine} do not fit in PAGE")
    page[offset:offset + len(args.code)] = args.code
    entries = {f[1]: int(f[2], 16) for f in fields if f[0] == "routine"}
    wide = any(f[:2] in (["convention", "microsoft-x64"], ["convention", "sysv-x64"]) for f in fields)
    model = RoutineModel(PageImage(wide, page_address, page, entries), entries)
    lines = [line for line in lines if not line.startswith("instruction ")]
    lines += [f"instruction {insn.address:#x}" for insn in model.instructions()]

    os.makedirs(args.outdir, exist_ok=True)
    with open(os.path.join(args.outdir, "page.bin"), "wb") as f:
        f.write(page)
    replaced = {"name": f"name {os.path.basename(os.path.normpath(args.outdir))}"}
    if args.extent:
        replaced["extent"] = f"extent {args.extent[0]} {args.extent[1]}"
    with open(os.path.join(args.outdir, "image.txt"), "w") as f:
        f.write("".join(replaced.get(line.split()[0], line) + "\n" for line in lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
