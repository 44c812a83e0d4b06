#!/usr/bin/env bash
# check-build.sh FILE [--pdb PDB] [--sarif OUT]: checks a driver writer's own
# build of the range-table routines, the file they ship: a PE image (.sys,
# .dll, .exe) of x86 or x64, with its PDB, COFF symbols or exports, a COFF
# or ELF object of range_table.cpp, or a static library (.lib, .a) holding
# one. The kernel-code checks, then, for an image, the routines' tests and
# audits on the emulated CPU in the image's own calling convention
# (tests/binary/check_build.py says what and how). Prints one line per
# finding, "FILE: ID: text", then a summary; --sarif OUT also writes the
# findings as SARIF 2.1.0.
#
# It installs the packages it is missing and builds the emulated runner
# first, in the native preset's build tree, build/native, or the one
# TESTBED_CHECK_BUILD_TREE names. Standard error names the packages it
# installs and shows the build's progress while there is anything to build;
# what apt and CMake print, it shows only when they fail.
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
# Of what installing the missing packages prints, only the line naming them
# is shown, unless it fails.
installs=$(mktemp)
if ! "$root/scripts/ensure-packages.sh" "${CHECK_BUILD_PACKAGES[@]}" 2>&1 | tee "$installs" |
  { grep --line-buffered '^Installing missing packages' || true; } >&2; then
  cat "$installs" >&2
  rm -f "$installs"
  exit 2
fi
rm -f "$installs"
tree=$(realpath -m "${TESTBED_CHECK_BUILD_TREE:-$root/build/native}")
# failed [OUTPUT]: shows what failed to build, and ends.
failed() {
  [[ -z ${1:-} ]] || echo "$1" >&2
  echo "check-build: the emulated runner could not be built ($tree)" >&2
  exit 2
}
# Configured once; after that the build tree's own rule runs CMake again
# when a CMakeLists.txt has changed. Standard output is the findings'.
if [[ ! -f $tree/build.ninja ]]; then
  configured=$(cd "$root" && cmake --preset native -B "$tree" --log-level=WARNING 2>&1) || failed "$configured"
fi
regenerated=$(cmake --build "$tree" --target build.ninja 2>&1) || failed "$regenerated"
if [[ $(cmake --build "$tree" --target emulated_test -- -n 2>&1) != "ninja: no work to do." ]]; then
  cmake --build "$tree" --target emulated_test >&2 || failed
fi
mapfile -t options <"$tree/check_build_options.txt"
exec /usr/bin/python3 "$root/tests/binary/check_build.py" "$@" "${options[@]}"
