#!/usr/bin/env bash
# instruction-counts.sh: the instructions each image's routines execute on
# the emulated CPU, as emulated_test --figures counts them
# (checker/emulator/emulated_test.cpp), as a Markdown table.
# The counts are exact and the same on every machine: for the 32-bit target
# they stand in for timings where it cannot run.
#
# Two kinds of build: the images of the presets, labelled with the compiler
# and the flags of their build type, as each build writes them with the
# routines' stack budget into routines-build.txt (routines/CMakeLists.txt),
# and each build of the native suite's matrix of the routines compiled alone
# that is meant to pass, or to fail only for calls left in the searches, as
# its test compiles it (the list its build writes, tests/binary/CMakeLists.txt),
# linked here by its toolchain's own linker with no entry point and no
# libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${WINDOWS_X64_PACKAGES[@]}" "${ROUTINES_ALONE_PACKAGES[@]}"

runner=build/native/bin/emulated_test

# build_setting PRESET KEY: what the build of PRESET wrote for KEY.
build_setting() {
  sed -n "s/^$2=//p" "build/$1/routines-build.txt"
}

# row LABEL IMAGE-DIR PRESET: the image's row of the table, labelled, with
# the stack budget of the build of PRESET.
row() {
  local line
  "$runner" "$2" --stack-budget "$(build_setting "$3" stack_budget)" --figures | while IFS= read -r line; do
    [[ $line == "| "* ]] && line="| $1: ${line#| }"
    printf '%s\n' "$line"
  done
}

echo "| Build: image | Find, 10 entries | Find, 10^3 | Find, 10^6 | Per probe | Insert, per moved entry |"
echo "|---|---:|---:|---:|---:|---:|"
for build in "native x86-64 ELF (System V):testbed" "windows i686 PE (cdecl):testbed example_driver" \
             "windows-x64 x64 PE (Microsoft x64):testbed example_driver" \
             "clang-cl i686 PE (cdecl):range_table_dll"; do
  label=${build%%:*}
  preset=${label%% *}
  read -ra images <<<"${build#*:}"
  cmake --preset "$preset" --log-level=WARNING >/dev/null
  targets=("${images[@]/#/emulated_image_}")
  [[ $preset == native ]] && targets+=(emulated_test) # the runner, for every build
  cmake --build --preset "$preset" --target "${targets[@]}" >&2
  compiler=$(build_setting "$preset" compiler)
  flags=$(build_setting "$preset" flags)
  for image in "${images[@]}"; do
    row "${label#* }, ${compiler##*/} $flags" "build/$preset/tests/emulated/images/$image" "$preset"
  done
done

# The matrix: its tests compile the objects, which its build lists.
matrix='^binary\.routines_alone\.'
ctest --preset native -R "$matrix" -j4 --output-on-failure >&2
linked=build/native/routines_alone_images
rm -rf "$linked"
mkdir -p "$linked"
read -ra names <<<"$(build_setting native routines)"
while IFS=$'\t' read -r -u 3 name object compiler flags; do
  image=$linked/$name
  read -ra options <<<"$flags"
  nm=()
  case "$compiler $flags" in
    *clang-cl*)
      machine=x86
      [[ $flags == *x86_64* ]] && machine=x64
      lld-link /nologo /dll /noentry /nodefaultlib "/machine:$machine" "${names[@]/#//export:}" \
        "$object" "/out:$image.dll"
      image=$image.dll ;;
    *mingw*)
      # A DLL with no entry point: the routines are its exports.
      "$compiler" "${options[@]}" -nostdlib -shared -Wl,--entry=0 "$object" -o "$image.dll"
      image=$image.dll nm=(--nm i686-w64-mingw32-nm) ;;
    *)
      "$compiler" "${options[@]}" -nostdlib -static -Wl,--entry=0 "$object" -o "$image" ;;
  esac
  /usr/bin/python3 checker/extract_image.py "$image" "$linked/$name.emulated" --routines "${names[@]}" "${nm[@]}"
  row "routines alone, ${compiler##*/} $flags" "$linked/$name.emulated" native
done 3<build/native/tests/binary/routines_alone/counted.tsv
