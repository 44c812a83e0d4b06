"""The source line of each address of a checked file, from its debug info:
a PE image's PDB, or DWARF in an ELF or PE file, as llvm-symbolizer reads
them. Where the debug info has no line, or there is none, an address has
none here, and its finding stays at the file.

llvm-symbolizer takes an image's virtual addresses, the image base
included, and an object's offsets into the section that holds them: an
object's sections all start at 0, so an address is found in the first code
section that holds it. CodeView in a COFF object (clang-cl's /Zi) is no
debug info it reads; the PDB made from it is.
"""
import json
import os
import subprocess
import tempfile

SYMBOLIZER = "llvm-symbolizer"


class NoSymbolizer(Exception):
    """llvm-symbolizer is missing, or failed on the file."""


def _query_address(binary, address):
    if not binary.is_object:
        return address
    return address - binary.section_at(address).address


def _symbolize(obj, queries):
    """{query: (file, line)} from one run of llvm-symbolizer on obj. The
    innermost frame is the line's: the routine an instruction was inlined
    from, as a compiler's own diagnostics place it."""
    command = [SYMBOLIZER, "--output-style=JSON", "--inlines", f"--obj={obj}", *map(hex, sorted(queries))]
    try:
        run = subprocess.run(command, capture_output=True, text=True)
    except FileNotFoundError as e:
        raise NoSymbolizer(f"no {SYMBOLIZER} to read source lines: install the Debian package llvm") from e
    if run.returncode != 0:
        raise NoSymbolizer(f"{SYMBOLIZER} failed: {(run.stderr.strip().splitlines() or ['no message'])[-1]}")
    lines = {}
    # One JSON array for all addresses, or one per address: both have been
    # seen from LLVM releases.
    for text in run.stdout.splitlines():
        if not text.strip():
            continue
        entries = json.loads(text)
        for entry in entries if isinstance(entries, list) else [entries]:
            frames = entry.get("Symbol") or []
            if frames and frames[0].get("FileName") and frames[0].get("Line"):
                lines[int(entry["Address"], 16)] = (frames[0]["FileName"], frames[0]["Line"])
    return lines


def source_lines(binary, addresses, pdb=None):
    """{address: (source file, line)} for the addresses whose line the file's
    debug info records. With pdb, a PE image's lines come from that PDB."""
    queries = {_query_address(binary, a): a for a in set(addresses) if binary.section_at(a) is not None}
    if not queries:
        return {}
    if pdb is None:
        found = _symbolize(binary.path, queries)
    else:
        # llvm-symbolizer finds an image's PDB beside the image, under the
        # name the image's debug record gives (LLVM 14 has no option naming
        # it): the PDB given is put there, in a folder of its own.
        record_name = binary.debug_record[2].replace("\\", "/").rsplit("/", 1)[-1]
        with tempfile.TemporaryDirectory(prefix="source-lines.") as folder:
            image = os.path.join(folder, os.path.basename(binary.path))
            os.symlink(os.path.abspath(binary.path), image)
            os.symlink(os.path.abspath(pdb), os.path.join(folder, record_name))
            found = _symbolize(image, queries)
    return {queries[q]: line for q, line in found.items() if q in queries}
