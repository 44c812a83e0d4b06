#!/usr/bin/env bash
# bench.sh: runs the benchmarks of the routines as shipped against the
# standard alternatives, and prints a table of times and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
cmake --preset bench --log-level=WARNING >/dev/null
cmake --build --preset bench >&2
results=build/bench/results.json
build/bench/bin/range_table_bench --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results" --benchmark_out_format=json >&2
/usr/bin/python3 bench/report.py "$results"
