"""What the checks of the project's own source tree share: the files they
read, and a verdict that a test can hold to the faults it expects.

Git's folder and build trees (folders holding CMakeCache.txt, and build/ at
the top) are passed over.
"""
import argparse
import os
import sys
from pathlib import Path


def source_files(root, wanted):
    """The files under root that wanted(path) accepts, in a stable order."""
    files = []
    for folder, folders, names in os.walk(root):
        folders[:] = sorted(name for name in folders
                            if name != ".git" and not (Path(folder) / name / "CMakeCache.txt").exists()
                            and not (Path(folder) == root and name == "build"))
        files.extend(Path(folder) / name for name in sorted(names) if wanted(Path(folder) / name))
    return files


def run(description, kind, wanted, check, add_arguments=lambda parser: None):
    """Parses ROOT and --expect FAULT... (and what add_arguments adds), runs
    check(root, path, args) on each of kind under ROOT that wanted accepts,
    and returns 0 only when the faults it returns are exactly those expected.
    check prints what it finds; it raises OSError when it cannot run."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("root", type=Path)
    parser.add_argument("--expect", nargs="+", default=[], metavar="FAULT")
    add_arguments(parser)
    args = parser.parse_args()
    root = args.root.resolve()

    files = source_files(root, wanted)
    if not files:
        print(f"error: no {kind} under {root}", file=sys.stderr)
        return 1
    faults = []
    for path in files:
        try:
            found = check(root, path, args)
        except OSError as error:
            print(f"error: {error}", file=sys.stderr)
            return 1
        if not found:
            print(f"{path.relative_to(root)}: clean")
        faults.extend(found)
    if sorted(faults) != sorted(args.expect):
        print(f"error: found {', '.join(faults) or 'nothing'}; expected "
              f"{', '.join(args.expect) or 'nothing'}", file=sys.stderr)
        return 1
    return 0
