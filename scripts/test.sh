#!/usr/bin/env bash
# test.sh: builds every configuration and runs every test suite: native,
# sanitizers, the Windows executable under Wine, a bounded fuzzing run, and
# the proof of the routines.
# Stops at the first suite that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" "${PROOF_PACKAGES[@]}"

passed=0
for preset in native sanitize windows fuzz; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  log="build/$preset/ctest.log"
  ctest --preset "$preset" | tee "$log"
  passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$log")))
done
# The proof counts as one test, passed only when every goal is proved.
echo "=== proof ==="
scripts/prove.sh
passed=$((passed + 1))
echo "total: $passed passed, 0 failed"
