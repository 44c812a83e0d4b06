#!/usr/bin/env bash
# test.sh [--fail-fast] [SUITE...]: builds and runs the named test suites, or
# all of them, and ends with "total: N passed, N failed, N skipped", added up
# from ctest's JUnit reports; the proof counts as one test. A failing suite
# stops the run only with --fail-fast. Exit status 1 when any test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

suites=(native sanitize windows windows-x64 clang-cl fuzz proof)
fail_fast=false
selected=()
for argument in "$@"; do
  case " --fail-fast ${suites[*]} " in
    *" $argument "*) [[ $argument == --fail-fast ]] && fail_fast=true || selected+=("$argument") ;;
    *) echo "error: no suite named '$argument'" >&2
       echo "usage: scripts/test.sh [--fail-fast] [SUITE...]; suites: ${suites[*]}" >&2
       exit 2 ;;
  esac
done
[[ ${#selected[@]} -gt 0 ]] || selected=("${suites[@]}")

# The native suite compiles the routines with every compiler the others use;
# prove.sh installs its own packages.
if [[ " ${selected[*]} " != " proof " ]]; then
  scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" \
    "${CLANG_CL_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
fi

passed=0 failed=0 skipped=0
for suite in "${selected[@]}"; do
  echo "=== $suite ==="
  report=$PWD/build/$suite/junit.xml
  rm -f "$report"
  if [[ $suite == proof ]]; then
    if scripts/prove.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  elif cmake --preset "$suite" && cmake --build --preset "$suite"; then
    ctest --preset "$suite" --output-junit "$report" || true
  fi
  if [[ -f $report ]]; then
    read -r tests failures skips < <(python3 -c 'import sys, xml.etree.ElementTree as tree
suite = tree.parse(sys.argv[1]).getroot()
print(suite.get("tests"), suite.get("failures"), int(suite.get("skipped")) + int(suite.get("disabled")))' "$report")
    passed=$((passed + tests - failures - skips)) failed=$((failed + failures)) skipped=$((skipped + skips))
  elif [[ $suite != proof ]]; then
    echo "error: the $suite suite did not build; counted as one failed test" >&2
    failed=$((failed + 1))
  fi
  if $fail_fast && ((failed > 0)); then
    break
  fi
done
echo "total: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
