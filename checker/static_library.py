"""A static library, a COFF archive (.lib, as lib.exe and llvm-lib make
one) or an ar archive (.a): the member that defines the range-table
routines, found by its symbols, taken out to be checked as the object it
is. LLVM's llvm-nm and llvm-ar read both kinds.
"""
import contextlib
import os
import subprocess
import tempfile

from binary_file import DECORATION, CannotCheck

ARCHIVE_MAGICS = (b"!<arch>\n", b"!<thin>\n")


def is_archive(path):
    with open(path, "rb") as f:
        return f.read(8) in ARCHIVE_MAGICS


def _run(tool, arguments, path):
    try:
        return subprocess.run([tool, *arguments], capture_output=True)
    except FileNotFoundError as e:
        raise CannotCheck(f"{path}: no {tool} to read the library: install the Debian package llvm") from e


def _c_name(name):
    """A symbol's C name: x86 objects decorate theirs (binary_file.py)."""
    m = DECORATION.match(name)
    return next((m[k] for k in ("plain", "fastcall", "vectorcall") if m and m[k]), name)


def members_defining(path, routines):
    """Each member that defines a routine, with the routines it defines."""
    run = _run("llvm-nm", ["-A", "--format=posix", "--defined-only", path], path)
    found = {}
    prefix = f"{path}["
    for line in run.stdout.decode(errors="replace").splitlines():
        # LIBRARY[MEMBER]: NAME TYPE VALUE [SIZE]
        member, _, symbol = line[len(prefix):].rpartition("]: ")
        if not line.startswith(prefix) or not member:
            continue
        fields = symbol.split()
        if len(fields) >= 2 and fields[1] in ("T", "t") and _c_name(fields[0]) in routines:
            found.setdefault(member, set()).add(_c_name(fields[0]))
    if not found and run.returncode != 0:
        problem = (run.stderr.decode(errors="replace").strip().splitlines() or ["unreadable"])[-1]
        raise CannotCheck(f"{path}: a static library llvm-nm cannot read: {problem}")
    return found


@contextlib.contextmanager
def member_with_routines(path, routines):
    """The name of the one member that defines the routines and the path of
    a copy of it, which lasts as long as the context."""
    found = members_defining(path, set(routines))
    if not found:
        raise CannotCheck(f"{path}: a static library with no member that defines a range-table routine")
    if len(found) > 1:
        raise CannotCheck(f"{path}: several members define range-table routines: "
                          + "; ".join(f"{m}: {' '.join(sorted(rs))}" for m, rs in sorted(found.items())))
    member = next(iter(found))
    listed = _run("llvm-ar", ["t", path], path).stdout.decode(errors="replace").splitlines()
    if listed.count(member) > 1:
        raise CannotCheck(f"{path}: several members are named {member}, and llvm-ar takes them out as one")
    run = _run("llvm-ar", ["p", path, member], path)
    if run.returncode != 0 or not run.stdout:
        problem = (run.stderr.decode(errors="replace").strip().splitlines() or ["nothing"])[-1]
        raise CannotCheck(f"{path}: its member {member} cannot be taken out: {problem}")
    with tempfile.TemporaryDirectory(prefix="check-build.") as work:
        copy = os.path.join(work, os.path.basename(member.replace("\\", "/")) or "member")
        with open(copy, "wb") as f:
            f.write(run.stdout)
        yield member, copy
