#!/usr/bin/env bash
# check-build.sh FILE [--pdb PDB] [--sarif OUT]: checks a driver writer's own
# build of the range-table routines, the file they ship: a PE image (.sys,
# .dll, .exe) of x86 or x64, with its PDB, COFF symbols or exports, or a
# COFF or ELF object of range_table.cpp. The kernel-code checks, then, for
# an image, the routines' tests and audits on the emulated CPU in the
# image's own calling convention (checker/check_build.py says what and
# how). Prints one line per finding, "FILE: ID: text", then a summary;
# --sarif OUT also writes the findings as SARIF 2.1.0.
#
# It installs the packages it is missing and builds the emulated runner in
# the native preset's build tree, build/native, first.
#
# Exit status: 0 with no finding, 1 with findings, 2 when the file cannot be
# checked (its problem named in one line) or the runner cannot be built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ $# -lt 1 || $1 == -* ]]; then
  echo "usage: scripts/check-build.sh FILE [--pdb PDB] [--sarif OUT]" >&2
  exit 2
fi

source "$root/scripts/packages.sh"
"$root/scripts/ensure-packages.sh" "${CHECK_BUILD_PACKAGES[@]}" >&2 || exit 2
# The build's own output goes to standard error: standard output is the
# findings'.
if ! (cd "$root" && cmake --preset native --log-level=WARNING >&2 &&
      cmake --build --preset native --target emulated_test >&2); then
  echo "check-build: the emulated runner could not be built (build/native)" >&2
  exit 2
fi
mapfile -t options <"$root/build/native/check_build_options.txt"
exec /usr/bin/python3 "$root/checker/check_build.py" "$@" "${options[@]}"
