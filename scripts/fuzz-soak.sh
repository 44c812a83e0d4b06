#!/usr/bin/env bash
# fuzz-soak.sh [SECONDS]: runs the fuzzer for a long time (default an hour)
# on all cores, keeping what it finds in build/fuzz/soak-corpus. A failure
# leaves its input as build/fuzz/crash-* and stops the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
seconds=${1:-3600}

scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
cmake --preset fuzz --log-level=WARNING >/dev/null
cmake --build --preset fuzz >&2
mkdir -p build/fuzz/soak-corpus
cd build/fuzz
exec bin/range_table_fuzz -max_total_time="$seconds" -max_len=1024 \
  -fork="$(nproc)" -print_final_stats=1 soak-corpus ../../fuzz/seeds
