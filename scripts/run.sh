#!/usr/bin/env bash
# run.sh [--wine | --wine64]: builds the test console and runs it in this
# terminal.
#   --wine: build the 32-bit Windows executable and run it under Wine.
#   --wine64: build the 64-bit Windows executable and run it under wine64.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

# The Windows builds run through the same Wine setup and prefix the tests use.
case "${1:-}" in
  "") preset=native packages=() run=() ;;
  --wine) preset=windows packages=("${WINDOWS_PACKAGES[@]}") run=(guest/wine.sh build/windows) ;;
  --wine64) preset=windows-x64 packages=("${WINDOWS_X64_PACKAGES[@]}") run=(guest/wine.sh --win64 build/windows-x64) ;;
  *)
    echo "usage: scripts/run.sh [--wine | --wine64]" >&2
    exit 2
    ;;
esac

# Standard output is the program's alone: what the installs and the build
# print goes to standard error. A terminal shows the configuration's output
# only when it fails, and the build's progress only while it builds: a dry
# run first tells whether there is anything to build.
scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${packages[@]}" >&2
if ! configured=$(cmake --preset "$preset" --log-level=WARNING 2>&1); then
  echo "$configured" >&2
  exit 1
fi
if [[ $(cmake --build --preset "$preset" --target testbed -- -n 2>&1) != "ninja: no work to do." ]]; then
  cmake --build --preset "$preset" --target testbed >&2
fi
program=build/$preset/bin/testbed
[[ $preset == native ]] || program+=.exe
exec "${run[@]}" "$program"
