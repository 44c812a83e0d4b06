#!/usr/bin/env bash
# test.sh: builds every configuration and runs every test suite: native,
# sanitizers, the 32-bit and 64-bit Windows builds under Wine, the routines
# built by Microsoft-mode tools, a bounded fuzzing run, and the proof of the
# routines and of a caller's use of them.
# Stops at the first suite that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${CLANG_CL_PACKAGES[@]}" \
  "${FUZZ_PACKAGES[@]}" "${PROOF_PACKAGES[@]}"

passed=0
skipped=0
for preset in native sanitize windows windows-x64 clang-cl fuzz; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  log="build/$preset/ctest.log"
  ctest --preset "$preset" | tee "$log"
  ran=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$log")
  # ctest counts a skipped test among those that passed; tell them apart.
  skips=$(grep -c '(Skipped)$' "$log" || true)
  passed=$((passed + ran - skips))
  skipped=$((skipped + skips))
done
# The proof counts as one test, passed only when every goal is proved.
echo "=== proof ==="
scripts/prove.sh
passed=$((passed + 1))
echo "total: $passed passed, $skipped skipped, 0 failed"
