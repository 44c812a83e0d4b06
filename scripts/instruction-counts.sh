#!/usr/bin/env bash
# instruction-counts.sh: the instructions each image's routines execute on
# the emulated CPU, per Find at 10, 10^3 and 10^6 entries (the mean of 1024
# lookups of held values spread evenly) and per entry Insert moves (from
# insertions at the front of 1000 and 2000 entries), as a Markdown table.
# The counts are exact and the same on every machine: for the 32-bit target
# they stand in for timings where it cannot run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${CLANG_CL_PACKAGES[@]}"

budget=$(sed -n 's/^#define RANGE_TABLE_STACK_BUDGET \([0-9]*\)$/\1/p' routines/range_table.h)
echo "| Build: image | Find, 10 entries | Find, 10^3 | Find, 10^6 | Insert, per moved entry |"
echo "|---|---:|---:|---:|---:|"
for build in "native x86-64 ELF (System V):testbed" "windows i686 PE (cdecl):testbed example_driver" \
             "windows-x64 x64 PE (Microsoft x64):testbed example_driver" \
             "clang-cl i686 PE, clang-cl (cdecl):range_table_dll"; do
  label=${build%%:*}
  preset=${label%% *}
  read -ra images <<<"${build#*:}"
  cmake --preset "$preset" --log-level=WARNING >/dev/null
  runner=build/$preset/tests/emulated/host/emulated_test runner_target=emulated_runner
  if [[ $preset == native ]]; then
    runner=build/native/bin/emulated_test runner_target=emulated_test
  fi
  cmake --build --preset "$preset" --target "$runner_target" "${images[@]/#/emulated_image_}" >&2
  for image in "${images[@]}"; do
    "$runner" "build/$preset/tests/emulated/images/$image" --stack-budget "$budget" --figures |
      sed "s/^| /| ${label#* }: /"
  done
done
