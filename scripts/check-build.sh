#!/usr/bin/env bash
# check-build.sh FILE [--pdb PDB] [--nm NM] [--sarif OUT]: checks a driver
# writer's own build of the range-table routines, the file they ship,
# through checker/check_build.py with the build's own options.
#
# FILE is a PE image (.sys, .dll, .exe) of x86 or x64, at any base; a COFF
# or ELF object of range_table.cpp; or a static library (.lib, .a), whose
# member that defines the routines is checked as an object. An image's
# functions come from the PDB given, whose GUID and age must be the image's,
# else from its COFF symbols (--nm names the toolchain's nm), else from its
# exports; names may carry any x86 decoration (_Name, _Name@N).
#
# It runs the kernel-code checks (checker/check_kernel_code.py) with
# the build's routines and stack budget, then, for an image, the routines'
# tests and audits on the emulated CPU in the image's own convention: cdecl
# or stdcall on x86, from the names' decoration or the routines' returns,
# Microsoft's on x64. A routine the file holds no function for (inlined into
# every caller, or dropped by the linker) is named; the rest is checked
# statically, and the emulated run is left out. An object is checked
# statically only.
#
# It prints one line per finding, "SOURCE:LINE: ID: text" where the PDB or
# the file's DWARF places it, else "FILE: ID: text", with the IDs that
# check_kernel_code.py --list-findings and emulated_test --list-findings
# print with their meanings, then a summary: where the symbols came from,
# each routine and where it lies, the convention, what ran, and the branch
# directions the tests never took (listed, not judged); last "FILE: checked,
# N findings" or "FILE: checked, no findings". --sarif OUT also writes the
# findings as SARIF 2.1.0, each at its source line with its address, every
# rule with its description and help link.
#
# It installs the packages it is missing and builds the emulated runner
# first, in the native preset's build tree, build/native, or the one
# TESTBED_CHECK_BUILD_TREE names. Standard error names the packages it
# installs and shows the build's progress while there is anything to build;
# what apt and CMake print, it shows only when they fail.
#
# Exit status: 0 with no finding; 1 with findings, each printed; 2, naming
# the problem in one line on standard error, when the file cannot be
# checked (no PE, COFF or ELF file; truncated or malformed; no symbols for
# the routines, such as a stripped object or an image without --pdb; a PDB
# of another build; LLVM bitcode from -flto or /GL; a library with no
# member, or several, that define the routines; another architecture than
# x86 or x64; a calling convention other than those above), the runner
# cannot be built, or the check itself fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ $# -lt 1 || $1 == -* ]]; then
  echo "usage: scripts/check-build.sh FILE [--pdb PDB] [--nm NM] [--sarif OUT]" >&2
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
exec /usr/bin/python3 "$root/checker/check_build.py" "$@" "${options[@]}"
