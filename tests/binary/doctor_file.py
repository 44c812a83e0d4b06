#!/usr/bin/python3
"""Makes a doctored copy of a built file, for a fault that the binary checks
must catch and no compiler or linker makes on purpose: a few bytes of
machine code written over an ELF object's function, the rest of it filled
with int3 as compilers pad code, or over the last bytes of one of its
sections; or bytes of any file replaced by others of the same length.

Usage: doctor_file.py FILE OUTPUT --at FUNCTION --code HEX
       doctor_file.py FILE OUTPUT --at FUNCTION --jump-to TARGET[+N]
       doctor_file.py FILE OUTPUT --at FUNCTION --fill HEX
       doctor_file.py FILE OUTPUT --at-end SECTION --code HEX
       doctor_file.py FILE OUTPUT --replace OLD NEW [--utf16]
  HEX: the bytes to write, such as "ffe0" (jmp rax).
  TARGET[+N]: a function of the same section, N bytes past its entry; the
            code written is a jmp there (e9 and a 32-bit displacement).
  --fill:   the function's every byte HEX, a one-byte instruction.
  OLD, NEW: bytes in hex, or with --utf16 text written in UTF-16 (as a
            Windows resource holds it); OLD must occur exactly once.
"""
import argparse
import shutil
import sys

from elftools.elf.elffile import ELFFile


def symbol_of(elf, path, name):
    symbol = next((s for s in elf.get_section_by_name(".symtab").iter_symbols()
                   if s.name == name and s["st_info"]["type"] == "STT_FUNC"), None)
    if symbol is None:
        raise SystemExit(f"{path}: no function {name}")
    return symbol


def function_size(path, name):
    with open(path, "rb") as f:
        return symbol_of(ELFFile(f), path, name)["st_size"]


def jump_code(path, at, target):
    """A jmp from FUNCTION's entry to TARGET[+N], in the same section."""
    name, _, extra = target.partition("+")
    with open(path, "rb") as f:
        elf = ELFFile(f)
        source, destination = symbol_of(elf, path, at), symbol_of(elf, path, name)
        if source["st_shndx"] != destination["st_shndx"]:
            raise SystemExit(f"{path}: {at} and {name} lie in different sections")
        displacement = destination["st_value"] + int(extra or 0) - (source["st_value"] + 5)
    return b"\xe9" + displacement.to_bytes(4, "little", signed=True)


def code_place(path, at, at_end, code):
    """Where code goes in an ELF object, and the code, padded to a function's end."""
    with open(path, "rb") as f:
        elf = ELFFile(f)
        if elf["e_type"] != "ET_REL":
            raise SystemExit(f"{path}: not an ELF object")
        if at_end:
            section = elf.get_section_by_name(at_end)
            if section is None:
                raise SystemExit(f"{path}: no section {at_end}")
            start, end = section["sh_offset"], section["sh_offset"] + section["sh_size"]
            offset = end - len(code)
        else:
            symbol = symbol_of(elf, path, at)
            start = offset = elf.get_section(symbol["st_shndx"])["sh_offset"] + symbol["st_value"]
            end = start + symbol["st_size"]
            code += b"\xcc" * (end - offset - len(code))
    if offset < start or offset + len(code) > end:
        raise SystemExit(f"{path}: {len(code)} bytes do not fit there")
    return offset, code


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("output")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--at", metavar="FUNCTION")
    where.add_argument("--at-end", metavar="SECTION")
    where.add_argument("--replace", nargs=2, metavar=("OLD", "NEW"))
    code = parser.add_mutually_exclusive_group()
    code.add_argument("--code", type=bytes.fromhex)
    code.add_argument("--jump-to", metavar="TARGET[+N]")
    code.add_argument("--fill", type=bytes.fromhex, metavar="HEX")
    parser.add_argument("--utf16", action="store_true")
    args = parser.parse_args()

    with open(args.file, "rb") as f:
        data = bytearray(f.read())
    if args.replace:
        old, new = ((text.encode("utf-16-le") if args.utf16 else bytes.fromhex(text)) for text in args.replace)
        if len(old) != len(new):
            parser.error("OLD and NEW must be as long")
        if data.count(old) != 1:
            raise SystemExit(f"{args.file}: {args.replace[0]} occurs {data.count(old)} times, not once")
        offset, code = data.find(old), new
    else:
        if args.jump_to is not None:
            if args.at is None:
                parser.error("--jump-to needs --at")
            args.code = jump_code(args.file, args.at, args.jump_to)
        if args.fill is not None:
            if args.at is None or len(args.fill) != 1:
                parser.error("--fill needs --at and one byte")
            args.code = args.fill * function_size(args.file, args.at)
        if args.code is None:
            parser.error("--at and --at-end need --code, --jump-to or --fill")
        offset, code = code_place(args.file, args.at, args.at_end, args.code)
    data[offset:offset + len(code)] = code
    with open(args.output, "wb") as f:
        f.write(data)
    shutil.copymode(args.file, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
