#!/usr/bin/env bash
# run.sh: builds the test console and runs it in this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}"
cmake --preset native --log-level=WARNING >/dev/null
cmake --build --preset native --target testbed
exec build/native/bin/testbed
