#!/usr/bin/env bash
# bench.sh [REPETITIONS]: benchmarks the routines as shipped on both targets,
# as the 32-bit Windows build under Wine and natively, beside the standard
# alternatives and a store loop, and prints two tables per target.
# REPETITIONS (default 9) rounds of every benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
repetitions=${1:-9}

scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

# Debian ships Google Benchmark built for the host only. The cross build
# compiles Debian's sources of the same version, fetched with apt-get source
# through source lists of the build's own, the deb-src twins of the system's
# lists, which stay as they are.
sources=build/sources
if [[ ! -f $sources/benchmark/CMakeLists.txt ]]; then
  version=$(dpkg-query -W -f='${source:Version}' libbenchmark-dev)
  apt=$PWD/$sources/apt
  rm -rf "$apt" "$sources/benchmark"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $list ]] && sed -n 's/^deb /deb-src /p' "$list"
  done >"$apt/sources.list"
  for list in /etc/apt/sources.list.d/*.sources; do
    [[ -f $list ]] && sed 's/^Types: deb$/Types: deb-src/' "$list" >"$apt/sources.list.d/${list##*/}"
  done
  apt_get=(apt-get -q -o "Dir::Etc::SourceList=$apt/sources.list"
           -o "Dir::Etc::SourceParts=$apt/sources.list.d"
           -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
  "${apt_get[@]}" update >&2
  (cd "$sources" && "${apt_get[@]}" source "benchmark=$version" >&2)
  mv "$sources/benchmark-${version%-*}" "$sources/benchmark"
fi

status=0
# The real target first; only its insertions have targets to meet.
for target in "bench-windows i686 (32-bit Windows under Wine, the real target)" "bench x86-64 (native)"; do
  preset=${target%% *}
  # In a guest the CPU is emulated, and its times say nothing of the target's.
  if [[ $preset == bench-windows && $(guest/wine.sh --where) != host ]]; then
    echo "error: the ${target#* } benchmark cannot run here: this kernel starts no 32-bit programs," \
      "and timed in a guest on an emulated CPU it would say nothing of the target;" \
      "scripts/instruction-counts.sh counts its instructions instead" >&2
    status=1
    continue
  fi
  cmake --preset "$preset" --log-level=WARNING --no-warn-unused-cli >/dev/null
  cmake --build --preset "$preset" >&2
  # The benchmark, under the toolchain's emulator when cross-built.
  mapfile -t command <"build/$preset/bench-command"
  rm -f "build/$preset/results.json"
  if (cd "build/$preset" && "${command[@]}" --benchmark_repetitions="$repetitions" \
        --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
        --benchmark_display_aggregates_only=true \
        --benchmark_out=results.json --benchmark_out_format=json >&2); then
    real_target=()
    [[ $preset == bench-windows ]] && real_target=(--real-target)
    bench/report.py "${target#* }" "build/$preset/results.json" "${real_target[@]}"
  else
    echo "error: the ${target#* } benchmark did not run; see the messages above" >&2
    status=1
  fi
done
exit $status
