#!/usr/bin/python3
"""Makes a doctored copy of a built ELF object: a few bytes of machine code
written over a function's first bytes, the rest of it filled with int3 as
compilers pad code, or over the last bytes of a section; for a fault that
the kernel-code checks must catch and no compiler makes on purpose.

Usage: doctor_file.py OBJECT OUTPUT (--at FUNCTION | --at-end SECTION) --code HEX
  HEX: the bytes to write, such as "ffe0" (jmp rax).
"""
import argparse
import shutil
import sys

from elftools.elf.elffile import ELFFile


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("object")
    parser.add_argument("output")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--at", metavar="FUNCTION")
    where.add_argument("--at-end", metavar="SECTION")
    parser.add_argument("--code", required=True, type=bytes.fromhex)
    args = parser.parse_args()

    with open(args.object, "rb") as f:
        elf = ELFFile(f)
        if elf["e_type"] != "ET_REL":
            raise SystemExit(f"{args.object}: not an ELF object")
        if args.at_end:
            section = elf.get_section_by_name(args.at_end)
            if section is None:
                raise SystemExit(f"{args.object}: no section {args.at_end}")
            offset = section["sh_offset"] + section["sh_size"] - len(args.code)
            start, end = section["sh_offset"], section["sh_offset"] + section["sh_size"]
        else:
            symbol = next((s for s in elf.get_section_by_name(".symtab").iter_symbols()
                           if s.name == args.at and s["st_info"]["type"] == "STT_FUNC"), None)
            if symbol is None:
                raise SystemExit(f"{args.object}: no function {args.at}")
            section = elf.get_section(symbol["st_shndx"])
            offset = section["sh_offset"] + symbol["st_value"]
            start, end = offset, offset + symbol["st_size"]
            args.code += b"\xcc" * (end - offset - len(args.code))
        if offset < start or offset + len(args.code) > end:
            raise SystemExit(f"{args.object}: {len(args.code)} bytes do not fit there")

    shutil.copyfile(args.object, args.output)
    with open(args.output, "r+b") as f:
        f.seek(offset)
        f.write(args.code)
    return 0


if __name__ == "__main__":
    sys.exit(main())
