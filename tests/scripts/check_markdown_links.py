#!/usr/bin/python3
"""Checks that every relative link of the Markdown files under a tree resolves.

A link is an inline one, [text](target) or ![text](target), outside code
blocks and code spans; a target with a scheme (https:, mailto:) or one that
is only a #fragment is not a file and is passed over. A relative target
names a file or folder from the linking file's own folder; its #fragment is
not checked. Build trees are passed over (tree_check.py).

With --expect FILE:TARGET..., passes only when exactly those links are
broken: the check shown to catch them.
"""
import re
import sys

sys.dont_write_bytecode = True  # the source tree gets no __pycache__
import tree_check  # noqa: E402

LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+).*?\1")
FENCE = re.compile(r"^\s*(```|~~~)")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def broken_links(root, path, args):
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
                print(f"broken-link: {broken[-1]}")
    return broken


def main():
    return tree_check.run(__doc__.split("\n")[0], "Markdown file",
                          lambda path: path.suffix == ".md", broken_links)


if __name__ == "__main__":
    sys.exit(main())
