#!/usr/bin/env bash
# instruction-counts.sh: the instructions each image's routines execute on
# the emulated CPU, per Find at 10, 10^3 and 10^6 entries (the mean of 1024
# lookups of held values spread evenly) and per entry Insert moves (from
# insertions at the front of 1000 and 2000 entries), as a Markdown table.
# The counts are exact and the same on every machine: for the 32-bit target
# they stand in for timings where it cannot run.
#
# Two kinds of build: the images of the presets, labelled with the compiler
# and the flags of their build type (the routines' own flags are in
# routines/CMakeLists.txt), and each build of the native suite's matrix of
# the routines compiled alone (tests/binary/CMakeLists.txt) that is meant to
# pass, or to fail only for calls left in the searches, as its test
# compiles it, linked here by its toolchain's own linker with no entry point
# and no libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${WINDOWS_X64_PACKAGES[@]}" "${ROUTINES_ALONE_PACKAGES[@]}"

budget=$(sed -n 's/^#define RANGE_TABLE_STACK_BUDGET \([0-9]*\)$/\1/p' routines/range_table.h)
runner=build/native/bin/emulated_test

# row LABEL IMAGE-DIR: the image's row of the table, labelled.
row() {
  local line
  "$runner" "$2" --stack-budget "$budget" --figures | while IFS= read -r line; do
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
  # The compiler CMake found (the one behind c++ natively) and the flags of
  # the build type.
  compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "build/$preset"/CMakeFiles/*/CMakeCXXCompiler.cmake)
  [[ ${compiler##*/} == c++ ]] && compiler=$(readlink -f "$compiler")
  cache=$(cmake -LA -N "build/$preset")
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' <<<"$cache")
  flags=$(sed -n "s/^CMAKE_CXX_FLAGS_${type^^}:STRING=//p" <<<"$cache")
  for image in "${images[@]}"; do
    row "${label#* }, ${compiler##*/} $flags" "build/$preset/tests/emulated/images/$image"
  done
done

# The matrix: its tests compile the objects; ctest's description of each
# test gives the object, the compiler and flags, and the routines.
matrix='^binary\.routines_alone\.'
ctest --preset native -R "$matrix" -j4 --output-on-failure >&2
linked=build/native/routines_alone_images
rm -rf "$linked"
mkdir -p "$linked"
ctest --preset native -R "$matrix" --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    command = test["command"]
    split = command.index("--")
    if "--expect" in command and command[command.index("--expect") + 1:split] != ["call-not-inlined"]:
        continue  # made to be faulty, not merely unoptimised
    routines = command[command.index("--routines") + 1:command.index("--stack-budget")]
    compile = command[split + 1:]
    if "/c" in compile:  # clang-cl: /nologo /c FLAGS /FoOBJECT -- SOURCE
        flags = compile[3:compile.index("--") - 1]
    else:  # FLAGS -c SOURCE -o OBJECT
        flags = compile[1:compile.index("-c")]
    name = test["name"].split(".")[-1]
    print("\t".join([name, command[2], ",".join(routines), compile[0], " ".join(flags)]))
' | while IFS=$'\t' read -r name object routines compiler flags; do
  image=$linked/$name
  IFS=, read -ra names <<<"$routines"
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
  /usr/bin/python3 tests/emulated/extract_image.py "$image" "$linked/$name.emulated" --routines "${names[@]}" "${nm[@]}"
  row "routines alone, ${compiler##*/} $flags" "$linked/$name.emulated"
done
