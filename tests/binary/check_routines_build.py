#!/usr/bin/python3
"""Compiles the range-table source on its own, as a driver's build would, and checks the object.

The compiler gets only the flags named here, none of the project's, and the
object goes to check_kernel_code.py with every option not listed below.

Usage: check_routines_build.py --package PACKAGE --source SOURCE --object OBJECT
                               [CHECK OPTION...] -- COMPILER [FLAG...]
  --package: the Debian package that brings the compiler, named when the
        compiler is missing.
  COMPILER: its path, or its name when the build found none.
        clang-cl takes Microsoft-style options; every other compiler GCC's.
Exit status 0 when the object passes the check, 1 otherwise.
"""
import argparse
import os
import shutil
import subprocess
import sys

import check_kernel_code


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        raise SystemExit("usage: check_routines_build.py OPTIONS -- COMPILER [FLAG...]")
    split = argv.index("--")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--object", required=True)
    args, check_options = parser.parse_known_args(argv[:split])
    name, *flags = argv[split + 1:]

    compiler = shutil.which(name)
    if compiler is None:
        print(f"missing-compiler: no {name} on PATH; install the Debian package {args.package}")
        return 1
    directory, object_name = os.path.split(os.path.abspath(args.object))
    source = os.path.abspath(args.source)
    if os.path.basename(name).startswith("clang-cl"):
        # Microsoft-style tools read a leading slash as an option: the object
        # is named relative to its directory, and "--" ends the options
        # before the source.
        command = [compiler, "/nologo", "/c", *flags, f"/Fo{object_name}", "--", source]
    else:
        command = [compiler, *flags, "-c", source, "-o", object_name]
    print(" ".join(command), flush=True)
    if subprocess.run(command, cwd=directory).returncode != 0:
        print(f"compile-failed: {name} could not compile {source}")
        return 1
    return check_kernel_code.main([os.path.join(directory, object_name), *check_options])


if __name__ == "__main__":
    sys.exit(main())
