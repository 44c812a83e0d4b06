"""Reads built code, ELF or PE, image or object, for the kernel-code checks:
its sections, function symbols and, in objects, relocations; and decodes
its machine code with Capstone.

ELF files are read with pyelftools, PE images with pefile, COFF objects by
hand (see _load_coff_object). A PE image's functions come from its PDB
(llvm-pdbutil), its COFF symbols (the toolchain's nm) or its exports. Names
may carry any x86 decoration, _Name, _Name@N or @Name@N: each function is
known by its C name, and the convention its decoration states is kept.

A file that cannot be checked at all raises CannotCheck, with the problem in
one line.
"""
import re
import struct
import subprocess

import capstone
import capstone.x86 as x86

ELF_CODE_FLAGS = 0x2 | 0x4  # SHF_ALLOC | SHF_EXECINSTR
PE_CODE_FLAGS = 0x60000020  # CNT_CODE | MEM_EXECUTE | MEM_READ
# Object-file section bits that only instruct the linker: alignment and COMDAT.
COFF_LINKER_ONLY_FLAGS = 0x00F00000 | 0x00001000
COFF_MACHINES = {0x14C: capstone.CS_MODE_32, 0x8664: capstone.CS_MODE_64}
# Machines of other architectures, named where a file is refused for one.
OTHER_COFF_MACHINES = {0x1C0: "ARM", 0x1C4: "ARM Thumb-2", 0xAA64: "ARM64", 0xA641: "ARM64EC",
                       0x200: "Itanium", 0x5064: "RISC-V 64"}
# LLVM bitcode, bare or in its wrapper: what LTO and clang-cl's /GL leave in
# an object instead of machine code.
BITCODE_MAGICS = (b"BC\xC0\xDE", b"\xDE\xC0\x17\x0B")
# An x86 name's decoration: _Name (cdecl), _Name@N (stdcall), @Name@N
# (fastcall), Name@@N (vectorcall), with N the bytes of arguments.
DECORATION = re.compile(r"^(?:_(?P<plain>[^@]+)(?:@(?P<stdcall>\d+))?|@(?P<fastcall>[^@]+)@\d+"
                        r"|(?P<vectorcall>[^@_?][^@]*)@@\d+)$")


def _malformed_errors():
    """What the readers raise on a truncated or malformed file; pefile is
    needed for PE files only."""
    from elftools.common.exceptions import ELFError
    errors = (ELFError, struct.error, IndexError, ValueError, KeyError)
    try:
        from pefile import PEFormatError
    except ImportError:
        return errors
    return errors + (PEFormatError,)


class CannotCheck(SystemExit):
    """The file cannot be checked: not a file of machine code, malformed, or
    lacking what names its routines."""


# Objects have no addresses: each section is laid out at a base of its own.
OBJECT_SECTION_SPACING = 1 << 24


class Section:
    def __init__(self, name, address, data, flags, code):
        self.name, self.address, self.data, self.flags, self.code = name, address, data, flags, code

    def holds(self, address):
        return self.address <= address < self.address + len(self.data)


class Relocation:
    """A reference from code to a symbol, in an object file.

    A branch through it lands on symbol + addend + (the displacement the
    instruction holds) + bias: ELF addends count from the displacement
    field, COFF ones from the end of the instruction.
    """

    def __init__(self, symbol, address, addend, bias):
        self.symbol, self.address, self.addend, self.bias = symbol, address, addend, bias


class Binary:
    """Sections, function symbols and, for objects, relocations of a file."""

    def __init__(self, path, nm, pdb=None):
        self.path = path
        self.sections = []
        self.functions = {}  # name -> address
        self.sizes = {}  # name -> size, where the file records one
        self.conventions = {}  # name -> (convention, argument bytes or None), as its decoration says
        self.relocations = {}  # address of the relocated field -> Relocation
        self.undefined = []  # names an object needs from elsewhere
        self.is_object = False
        self.extent = None  # (start, end) of a loaded image; None for an object
        self.symbol_source = "symbols"
        with open(path, "rb") as f:
            head = f.read(64)
        try:
            if head[:4] == b"\x7fELF":
                self.format = "elf"
                self._load_elf(path)
            elif head[:2] == b"MZ":
                self.format = "pe"
                self._load_pe(path, nm, pdb)
            elif head[:4] in BITCODE_MAGICS:
                raise CannotCheck(f"{path}: LLVM bitcode, no machine code (built for link-time "
                                  "code generation: -flto, or clang-cl's /GL)")
            elif head[:4] == b"\0\0\xff\xff":
                raise CannotCheck(f"{path}: an anonymous object of Microsoft's tools (whole-program "
                                  "optimisation, /GL, or an import library's member), no machine code")
            elif len(head) >= 20 and struct.unpack("<H", head[:2])[0] in COFF_MACHINES:
                self.format = "coff"
                self._load_coff_object(path)
            elif len(head) >= 20 and struct.unpack("<H", head[:2])[0] in OTHER_COFF_MACHINES:
                machine = OTHER_COFF_MACHINES[struct.unpack("<H", head[:2])[0]]
                raise CannotCheck(f"{path}: a COFF object for {machine}; only x86 and x64 are checked")
            else:
                raise CannotCheck(f"{path}: neither ELF nor PE nor a COFF object")
        except _malformed_errors() as e:
            raise CannotCheck(f"{path}: truncated or malformed: {e}") from e

    def _load_elf(self, path):
        from elftools.elf.elffile import ELFFile
        from elftools.elf.relocation import RelocationSection
        with open(path, "rb") as f:
            elf = ELFFile(f)
            if elf["e_machine"] not in ("EM_386", "EM_X86_64"):
                raise CannotCheck(f"{path}: an ELF file for {elf['e_machine']}; only x86 and x64 are checked")
            self.mode = capstone.CS_MODE_64 if elf.elfclass == 64 else capstone.CS_MODE_32
            self.code_flags = ELF_CODE_FLAGS
            self.is_object = elf["e_type"] == "ET_REL"
            if not self.is_object:
                loaded = [s for s in elf.iter_segments() if s["p_type"] == "PT_LOAD"]
                self.extent = (min(s["p_vaddr"] for s in loaded),
                               max(s["p_vaddr"] + s["p_memsz"] for s in loaded))
            base = {}
            for index, s in enumerate(elf.iter_sections()):
                if s["sh_flags"] & 0x2:  # allocated
                    address = index * OBJECT_SECTION_SPACING if self.is_object else s["sh_addr"]
                    data = s.data() if s["sh_type"] != "SHT_NOBITS" else b""
                    base[index] = address
                    self.sections.append(Section(s.name, address, data, s["sh_flags"] & 0x7,
                                                 bool(s["sh_flags"] & 0x4)))
            symtab = elf.get_section_by_name(".symtab")
            if symtab is None:
                raise CannotCheck(f"{path}: no symbol table, stripped (strip, objcopy --strip-all): "
                                  "check the file as built, before it is stripped")

            def address_of(sym):
                index = sym["st_shndx"]
                if not isinstance(index, int) or index not in base:
                    return None
                return base[index] + sym["st_value"] if self.is_object else sym["st_value"]

            for sym in symtab.iter_symbols():
                if sym["st_info"]["type"] == "STT_FUNC" and address_of(sym) is not None:
                    self.functions[sym.name] = address_of(sym)
                    self.sizes[sym.name] = sym["st_size"]
                if self.is_object and sym["st_shndx"] == "SHN_UNDEF" and sym.name:
                    self.undefined.append(sym.name)
            if not self.is_object:
                return
            for s in elf.iter_sections():
                if not isinstance(s, RelocationSection) or s["sh_info"] not in base:
                    continue
                symbols = elf.get_section(s["sh_link"])
                for r in s.iter_relocations():
                    sym = symbols.get_symbol(r["r_info_sym"])
                    name = sym.name
                    if sym["st_info"]["type"] == "STT_SECTION":
                        name = elf.get_section(sym["st_shndx"]).name
                    field = base[s["sh_info"]] + r["r_offset"]
                    addend = r["r_addend"] if r.is_RELA() else 0
                    self.relocations[field] = Relocation(name, address_of(sym), addend, 4)

    def _load_pe(self, path, nm, pdb):
        import pefile
        pe = pefile.PE(path)
        machine = pe.FILE_HEADER.Machine
        if machine not in COFF_MACHINES:
            name = OTHER_COFF_MACHINES.get(machine, f"machine {machine:#x}")
            raise CannotCheck(f"{path}: an image for {name}; only x86 and x64 are checked")
        self.mode = COFF_MACHINES[machine]
        self.code_flags = PE_CODE_FLAGS
        base = pe.OPTIONAL_HEADER.ImageBase
        self.extent = (base, base + pe.OPTIONAL_HEADER.SizeOfImage)
        for s in pe.sections:
            name = s.Name.rstrip(b"\0").decode()
            data = s.get_data()[: s.Misc_VirtualSize]
            if s.Misc_VirtualSize > len(data) and s.SizeOfRawData > len(data):
                raise CannotCheck(f"{path}: truncated: section {name} ends past the end of the file")
            self.sections.append(Section(name, base + s.VirtualAddress, data, s.Characteristics,
                                         bool(s.Characteristics & 0x20000000)))
        self.debug_record = self._debug_record(pe)
        if pdb is not None:
            self.symbol_source = "PDB"
            self._load_pdb(pe, pdb)
            return
        if nm is None:
            # A library built for this check names its routines as exports;
            # a file without them names none, and the checks report each
            # routine missing.
            self.symbol_source = "exports"
            exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
            for export in exports.symbols if exports else []:
                if export.name:
                    self.functions[self._c_name(export.name.decode())] = base + export.address
            return
        # pefile reads no COFF symbol table; the toolchain's nm does.
        self.symbol_source = "COFF symbols"
        names = {s.name for s in self.sections}
        out = subprocess.run([nm, "--defined-only", path], check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "Tt" and parts[2] not in names:
                self.functions[self._c_name(parts[2])] = int(parts[0], 16)

    @staticmethod
    def _debug_record(pe):
        """The CodeView record that names the image's PDB: (GUID, age, file
        name), or None."""
        import uuid
        for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
            cv = getattr(entry, "entry", None)
            if entry.struct.Type == 2 and cv is not None and getattr(cv, "CvSignature", None) == b"RSDS":
                at = entry.struct.PointerToRawData + 4
                guid = str(uuid.UUID(bytes_le=bytes(pe.__data__[at:at + 16]))).upper()
                return guid, cv.Age, cv.PdbFileName.rstrip(b"\0").decode(errors="replace")
        return None

    def _load_pdb(self, pe, pdb):
        """The PDB's functions, once its GUID and age are the image's: its
        public symbols, and its procedure records, which give each function
        its extent and name the file's static functions too."""
        tool = "llvm-pdbutil"
        try:
            run = subprocess.run([tool, "dump", "-summary", "-publics", "-symbols", pdb],
                                 capture_output=True, text=True)
        except FileNotFoundError as e:
            raise CannotCheck(f"{pdb}: no {tool} to read it: install CHECK_BUILD_PACKAGES "
                              "of scripts/packages.sh, as scripts/check-build.sh does") from e
        if run.returncode != 0:
            problem = (run.stderr.strip().splitlines() or ["unreadable"])[-1]
            raise CannotCheck(f"{pdb}: not a PDB that {tool} reads: {problem}")
        guid = re.search(r"GUID: \{([0-9A-F-]+)\}", run.stdout)
        age = re.search(r"^\s*Age: (\d+)", run.stdout, re.M)
        if not guid or not age:
            raise CannotCheck(f"{pdb}: {tool} gives no GUID and age")
        if self.debug_record is None:
            raise CannotCheck(f"{self.path}: no debug record naming a PDB, so {pdb} cannot be matched to it")
        record_guid, record_age, _ = self.debug_record
        if (guid.group(1), int(age.group(1))) != (record_guid, record_age):
            raise CannotCheck(f"{pdb}: a PDB of another build: its GUID and age are {{{guid.group(1)}}} "
                              f"{age.group(1)}, the image's debug record says {{{record_guid}}} {record_age}")
        base = pe.OPTIONAL_HEADER.ImageBase
        record = re.compile(r"S_PUB32 \[size = \d+\] `(?P<name>[^`]*)`\s*\n\s*"
                            r"flags = (?P<flags>[^,]*), addr = (?P<section>\d+):(?P<offset>\d+)")
        for m in record.finditer(run.stdout):
            section = int(m["section"])
            if "function" in m["flags"] and 0 < section <= len(pe.sections):
                address = base + pe.sections[section - 1].VirtualAddress + int(m["offset"])
                self.functions[self._c_name(m["name"])] = address
        procedure = re.compile(r"S_[GL]PROC32 \[size = \d+\] `(?P<name>[^`]*)`\s*\n\s*"
                               r"parent = \d+, end = \d+, addr = (?P<section>\d+):(?P<offset>\d+), "
                               r"code size = (?P<size>\d+)")
        extents = {}
        for m in procedure.finditer(run.stdout):
            section = int(m["section"])
            if 0 < section <= len(pe.sections):
                address = base + pe.sections[section - 1].VirtualAddress + int(m["offset"])
                extents[address] = int(m["size"])
                self.functions.setdefault(m["name"], address)
        for name, address in self.functions.items():
            if address in extents:
                self.sizes[name] = extents[address]

    def _load_coff_object(self, path):
        # No Debian Python package reads COFF objects (pefile reads images
        # only), binutils' objdump names a section's attributes in its own
        # flags rather than the characteristics the PAGE check compares, and
        # llvm-readobj 14's JSON for them is not valid JSON; the format has
        # stood unchanged since Windows NT, so headers, section table,
        # relocations and symbol table are read by their published layouts.
        with open(path, "rb") as f:
            data = f.read()
        machine, section_count, _, symbols_at, symbol_count, optional_size, _ = \
            struct.unpack_from("<HHIIIHH", data, 0)
        self.mode = COFF_MACHINES[machine]
        self.code_flags = PE_CODE_FLAGS
        self.is_object = True
        strings_at = symbols_at + 18 * symbol_count

        def string(raw):
            if raw[:4] == b"\0\0\0\0":
                offset = struct.unpack("<I", raw[4:8])[0]
                raw = data[strings_at + offset: data.index(b"\0", strings_at + offset)]
            return raw.rstrip(b"\0").decode()

        raw_sections = []
        for i in range(section_count):
            (name, _, _, size, raw_at, relocations_at, _, relocation_count, _, flags) = \
                struct.unpack_from("<8sIIIIIIHHI", data, 20 + optional_size + 40 * i)
            if name.startswith(b"/"):
                offset = int(name[1:].rstrip(b"\0"))
                name = data[strings_at + offset: data.index(b"\0", strings_at + offset)]
            address = (i + 1) * OBJECT_SECTION_SPACING
            content = data[raw_at: raw_at + size] if raw_at else b""
            self.sections.append(Section(name.rstrip(b"\0").decode(), address, content,
                                         flags & ~COFF_LINKER_ONLY_FLAGS, bool(flags & 0x20)))
            raw_sections.append((address, relocations_at, relocation_count))

        symbols = {}
        i = 0
        while i < symbol_count:
            raw, value, section, kind, storage, aux = struct.unpack_from("<8sIhHBB", data, symbols_at + 18 * i)
            name = string(raw)
            address = raw_sections[section - 1][0] + value if section > 0 else None
            symbols[i] = (name, address)
            if section > 0 and kind == 0x20:  # a function
                self.functions[self._c_name(name)] = address
            elif section == 0 and storage in (2, 105) and value == 0:  # external or weak, not common
                self.undefined.append(name)
            i += 1 + aux

        for address, relocations_at, relocation_count in raw_sections:
            for j in range(relocation_count):
                offset, index, _ = struct.unpack_from("<IIH", data, relocations_at + 10 * j)
                name, target = symbols[index]
                self.relocations[address + offset] = Relocation(name, target, 0, 0)

    def _c_name(self, name):
        """The C name behind an i386 decoration, whose convention is kept;
        other names as they are."""
        m = DECORATION.match(name) if self.mode == capstone.CS_MODE_32 else None
        if m is None:
            return name
        for convention in ("fastcall", "vectorcall"):
            if m[convention]:
                self.conventions[m[convention]] = (convention, None)
                return m[convention]
        if m["stdcall"]:
            self.conventions[m["plain"]] = ("stdcall", int(m["stdcall"]))
        else:
            self.conventions[m["plain"]] = ("cdecl", None)
        return m["plain"]

    def section_at(self, address):
        return next((s for s in self.sections if s.holds(address)), None)

    def in_page(self, address):
        section = self.section_at(address) if address is not None else None
        return section is not None and section.name == "PAGE"

    def function_bounds(self, name):
        """From the function's address to its recorded size, or else to the
        next symbol in its section."""
        start = self.functions[name]
        section = self.section_at(start)
        if self.sizes.get(name):
            return start, start + self.sizes[name]
        later = [a for a in self.functions.values() if a > start and section.holds(a)]
        return start, min(later, default=section.address + len(section.data))

    def function_at(self, address):
        return next((n for n, a in self.functions.items() if a == address), None)


def disassemble(binary, start, end):
    section = binary.section_at(start)
    md = capstone.Cs(capstone.CS_ARCH_X86, binary.mode)
    md.detail = True
    code = section.data[start - section.address: end - section.address]
    return list(md.disasm(code, start))


def branch_target(binary, insn):
    """Where a direct call or jump lands, as (address, symbol name or None);
    (None, None) for an indirect one. A relocated branch lands on its symbol,
    which has no address when the object does not define it."""
    op = insn.operands[0] if insn.operands else None
    if op is None or op.type != x86.X86_OP_IMM:
        return None, None
    for field in range(insn.address + 1, insn.address + insn.size):
        r = binary.relocations.get(field)
        if r is not None:
            if r.address is None:
                return None, r.symbol
            displacement = op.imm - (insn.address + insn.size)
            return r.address + r.addend + displacement + r.bias, r.symbol
    return op.imm, None
