#!/usr/bin/python3
"""Checks that every relative link of the Markdown files under a tree resolves.

A link is an inline one, [text](target) or ![text](target), outside code
blocks and code spans; a target with a scheme (https:, mailto:) or one that
is only a #fragment is not a file and is passed over. A relative target
names a file or folder from the linking file's own folder; its #fragment is
not checked. Git's folder and build trees (folders holding CMakeCache.txt,
and build/ at the top) are passed over, as by check_shell_scripts.py.

With --expect FILE:TARGET..., passes only when exactly those links are
broken: the check shown to catch them.
"""
import argparse
import os
import re
import sys
from pathlib import Path

LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+).*?\1")
FENCE = re.compile(r"^\s*(```|~~~)")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def markdown_files(root):
    files = []
    for folder, folders, names in os.walk(root):
        folders[:] = sorted(name for name in folders
                            if name != ".git" and not (Path(folder) / name / "CMakeCache.txt").exists()
                            and not (Path(folder) == root and name == "build"))
        files.extend(Path(folder) / name for name in sorted(names) if name.endswith(".md"))
    return files


def broken_links(root, path):
    broken = []
    in_fence = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        for target in LINK.findall(CODE_SPAN.sub("", line)):
            if SCHEME.match(target) or target.startswith("#"):
                continue
            file_part = target.split("#", 1)[0]
            if not (path.parent / file_part).exists():
                broken.append(f"{path.relative_to(root)}:{target}")
    return broken


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("root", type=Path)
    parser.add_argument("--expect", nargs="+", default=[], metavar="FILE:TARGET")
    args = parser.parse_args()
    root = args.root.resolve()

    files = markdown_files(root)
    if not files:
        print(f"error: no Markdown file under {root}", file=sys.stderr)
        return 1
    broken = []
    for path in files:
        found = broken_links(root, path)
        for link in found:
            print(f"broken-link: {link}")
        if not found:
            print(f"{path.relative_to(root)}: links resolve")
        broken.extend(found)
    if sorted(broken) != sorted(args.expect):
        print(f"error: broken links {', '.join(broken) or 'none'}; expected "
              f"{', '.join(args.expect) or 'none'}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
