#!/usr/bin/python3
"""Runs shellcheck on every shell script under a source tree.

A shell script is a file named *.sh, or one whose first line is a shebang
naming sh, bash or dash, so that a script added anywhere is checked without
being listed. Build trees are passed over (tree_check.py). Scripts are
checked from the top of the tree, where the paths they source are written
from.

With --expect PATH..., passes only when exactly the scripts at those paths,
relative to the top of the tree, have findings: the check shown to catch
faulty scripts.
"""
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # the source tree gets no __pycache__
import tree_check  # noqa: E402

SHEBANG = re.compile(rb"#!\s*(/usr)?/bin/(env\s+)?(sh|bash|dash)\b")


def is_shell_script(path):
    return path.name.endswith(".sh") or _has_shell_shebang(path)


def _has_shell_shebang(path):
    try:
        with path.open("rb") as file:
            return bool(SHEBANG.match(file.readline(200)))
    except OSError:
        return False


def shellcheck(root, path, args):
    """The script's path when shellcheck has findings in it, which it prints."""
    script = path.relative_to(root)
    try:
        check = subprocess.run([args.shellcheck, "--external-sources", str(script)], cwd=root,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    except OSError as error:
        raise OSError(f"cannot run {args.shellcheck}: {error}") from error
    if check.returncode == 0:
        return []
    print(check.stdout, end="")
    return [str(script)]


def main():
    return tree_check.run(__doc__.split("\n")[0], "shell script", is_shell_script, shellcheck,
                          lambda parser: parser.add_argument("--shellcheck", default="shellcheck"))


if __name__ == "__main__":
    sys.exit(main())
