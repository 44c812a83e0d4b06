#!/usr/bin/env bash
# run.sh [--wine | --wine64]: builds the test console and runs it in this
# terminal.
#   --wine: build the 32-bit Windows executable and run it under Wine.
#   --wine64: build the 64-bit Windows executable and run it under wine64.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

case "${1:-}" in
  "")
    scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}"
    cmake --preset native --log-level=WARNING >/dev/null
    cmake --build --preset native --target testbed >&2
    exec build/native/bin/testbed
    ;;
  --wine)
    scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
    cmake --preset windows --log-level=WARNING >/dev/null
    cmake --build --preset windows --target testbed >&2
    # The same Wine setup and prefix the tests use.
    exec cmake/wine.sh build/windows build/windows/bin/testbed.exe
    ;;
  --wine64)
    scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
    cmake --preset windows-x64 --log-level=WARNING >/dev/null
    cmake --build --preset windows-x64 --target testbed >&2
    exec cmake/wine.sh --win64 build/windows-x64 build/windows-x64/bin/testbed.exe
    ;;
  *)
    echo "usage: scripts/run.sh [--wine | --wine64]" >&2
    exit 2
    ;;
esac
