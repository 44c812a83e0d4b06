#!/usr/bin/python3
"""Runs shellcheck on every shell script under a source tree.

A shell script is a file named *.sh, or one whose first line is a shebang
naming sh, bash or dash, so that a script added anywhere is checked without
being listed. Git's folder and build trees (folders holding CMakeCache.txt,
and build/ at the top) are passed over. Scripts are checked from the top of
the tree, where the paths they source are written from.

With --expect PATH..., passes only when exactly the scripts at those paths,
relative to the top of the tree, have findings: the check shown to catch
faulty scripts.
"""
import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

SHEBANG = re.compile(rb"#!\s*(/usr)?/bin/(env\s+)?(sh|bash|dash)\b")


def shell_scripts(root):
    scripts = []
    for folder, folders, files in os.walk(root):
        folders[:] = sorted(name for name in folders
                            if name != ".git" and not (Path(folder) / name / "CMakeCache.txt").exists()
                            and not (Path(folder) == root and name == "build"))
        for name in sorted(files):
            path = Path(folder) / name
            if name.endswith(".sh") or _has_shell_shebang(path):
                scripts.append(path.relative_to(root))
    return scripts


def _has_shell_shebang(path):
    try:
        with path.open("rb") as file:
            return bool(SHEBANG.match(file.readline(200)))
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("root", type=Path)
    parser.add_argument("--shellcheck", default="shellcheck")
    parser.add_argument("--expect", nargs="+", default=[], metavar="PATH")
    args = parser.parse_args()
    root = args.root.resolve()

    scripts = shell_scripts(root)
    if not scripts:
        print(f"error: no shell script under {root}", file=sys.stderr)
        return 1
    flagged = []
    for script in scripts:
        try:
            check = subprocess.run([args.shellcheck, "--external-sources", str(script)], cwd=root,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        except OSError as error:
            print(f"error: cannot run {args.shellcheck}: {error}", file=sys.stderr)
            return 1
        if check.returncode != 0:
            print(check.stdout, end="")
            flagged.append(str(script))
        else:
            print(f"{script}: clean")
    if sorted(flagged) != sorted(args.expect):
        print(f"error: findings in {', '.join(flagged) or 'no script'}; expected in "
              f"{', '.join(args.expect) or 'none'}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
