#!/usr/bin/env bash
# fuzz-soak.sh [--emulated] [SECONDS]: runs the fuzzer for a long time
# (default an hour) on all cores, keeping what it finds in
# build/fuzz/soak-corpus. A failure leaves its input as build/fuzz/crash-*
# and stops the run. With --emulated, the fuzzer drives the 32-bit Windows
# console's own routines on the emulated CPU instead of the native build, on
# any x86-64 machine, and keeps its corpus in build/fuzz/soak-corpus-emulated.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
emulated=
if [[ ${1:-} == --emulated ]]; then
  emulated=1
  shift
fi
seconds=${1:-3600}

if [[ -n $emulated ]]; then
  scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
  cmake --preset windows --log-level=WARNING >/dev/null
  cmake --build --preset windows --target emulated_image_testbed >&2
  image=$PWD/build/windows/tests/emulated/images/testbed
  cmake --preset fuzz --log-level=WARNING -DTESTBED_FUZZ_EMULATED_IMAGE="$image" >/dev/null
  fuzzer=range_table_fuzz_emulated
  corpus=soak-corpus-emulated
else
  scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
  cmake --preset fuzz --log-level=WARNING >/dev/null
  fuzzer=range_table_fuzz
  corpus=soak-corpus
fi
cmake --build --preset fuzz >&2
mkdir -p "build/fuzz/$corpus"
cd build/fuzz
exec "bin/$fuzzer" -max_total_time="$seconds" -max_len=1024 \
  -fork="$(nproc)" -print_final_stats=1 "$corpus" ../../fuzz/seeds
