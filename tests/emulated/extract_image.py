#!/usr/bin/python3
"""Takes from a built image what the emulated runs need: the bytes of its
PAGE section, PAGE's link address, the calling convention of its machine and
the address of each range-table routine.

Usage: extract_image.py IMAGE OUTDIR --routines NAME... [--nm NM]
  --nm: the toolchain's nm, which reads a PE image's COFF symbols; without it
        a PE image's exports name the routines (the DLL of the routines).

Writes OUTDIR/page.bin and OUTDIR/image.txt, one "key value" pair a line:
  name IMAGE-FILE-NAME
  convention cdecl | microsoft-x64 | sysv-x64
  page ADDRESS
  routine NAME ADDRESS   (one line per routine)
"""
import argparse
import os
import subprocess
import sys


def load_elf(path):
    from elftools.elf.elffile import ELFFile
    with open(path, "rb") as f:
        elf = ELFFile(f)
        if elf["e_machine"] != "EM_X86_64":
            raise SystemExit(f"{path}: machine {elf['e_machine']}, not x86-64")
        page = elf.get_section_by_name("PAGE")
        if page is None:
            raise SystemExit(f"{path}: no PAGE section")
        symtab = elf.get_section_by_name(".symtab")
        if symtab is None:
            raise SystemExit(f"{path}: no symbol table (stripped?)")
        functions = {s.name: s["st_value"] for s in symtab.iter_symbols()
                     if s["st_info"]["type"] == "STT_FUNC" and s["st_shndx"] != "SHN_UNDEF"}
        return "sysv-x64", page["sh_addr"], page.data(), functions


def load_pe(path, nm):
    import pefile
    pe = pefile.PE(path)
    machines = {0x14C: "cdecl", 0x8664: "microsoft-x64"}
    if pe.FILE_HEADER.Machine not in machines:
        raise SystemExit(f"{path}: machine {pe.FILE_HEADER.Machine:#x}, neither x86 nor x64")
    convention = machines[pe.FILE_HEADER.Machine]
    base = pe.OPTIONAL_HEADER.ImageBase
    page = next((s for s in pe.sections if s.Name.rstrip(b"\0") == b"PAGE"), None)
    if page is None:
        raise SystemExit(f"{path}: no PAGE section")
    data = page.get_data()[: page.Misc_VirtualSize]
    functions = {}
    if nm is None:
        exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
        for export in exports.symbols if exports else []:
            if export.name:
                functions[export.name.decode()] = base + export.address
    else:
        # pefile reads no COFF symbol table.
        out = subprocess.run([nm, "--defined-only", path], check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "Tt":
                name = parts[2]
                # cdecl names carry one leading underscore.
                if convention == "cdecl" and name.startswith("_"):
                    name = name[1:]
                functions[name] = int(parts[0], 16)
    return convention, base + page.VirtualAddress, data, functions


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("outdir")
    parser.add_argument("--routines", nargs="+", required=True)
    parser.add_argument("--nm")
    args = parser.parse_args()

    with open(args.image, "rb") as f:
        head = f.read(4)
    if head == b"\x7fELF":
        convention, address, data, functions = load_elf(args.image)
    elif head[:2] == b"MZ":
        convention, address, data, functions = load_pe(args.image, args.nm)
    else:
        raise SystemExit(f"{args.image}: neither ELF nor PE")

    missing = [r for r in args.routines if r not in functions]
    if missing:
        raise SystemExit(f"{args.image}: no symbol for {' '.join(missing)}")
    outside = [r for r in args.routines if not address <= functions[r] < address + len(data)]
    if outside:
        raise SystemExit(f"{args.image}: {' '.join(outside)} outside PAGE")

    os.makedirs(args.outdir, exist_ok=True)
    with open(os.path.join(args.outdir, "page.bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(args.outdir, "image.txt"), "w") as f:
        f.write(f"name {os.path.basename(args.image)}\n")
        f.write(f"convention {convention}\n")
        f.write(f"page {address:#x}\n")
        for r in args.routines:
            f.write(f"routine {r} {functions[r]:#x}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
