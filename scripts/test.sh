#!/usr/bin/env bash
# test.sh [--fail-fast] [SUITE...]: builds and runs the named test suites, or
# all of them, and ends with "total: N passed, N failed, N skipped", added up
# from ctest's JUnit reports. The proof counts as one test. A failing suite
# does not stop the others unless --fail-fast is given; the exit status is 1
# when any test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

suites=(native sanitize windows windows-x64 clang-cl fuzz proof)
usage() {
  echo "usage: scripts/test.sh [--fail-fast] [SUITE...]"
  echo "suites: ${suites[*]}"
}
fail_fast=false
selected=()
for argument in "$@"; do
  if [[ $argument == --fail-fast ]]; then
    fail_fast=true
  elif [[ $argument == -h || $argument == --help ]]; then
    usage
    exit 0
  elif [[ " ${suites[*]} " == *" $argument "* ]]; then
    selected+=("$argument")
  else
    echo "error: no suite named '$argument'" >&2
    usage >&2
    exit 2
  fi
done
[[ ${#selected[@]} -gt 0 ]] || selected=("${suites[@]}")

# The native suite compiles the routines with every compiler the other
# suites use; prove.sh installs its own packages.
if [[ " ${selected[*]} " != " proof " ]]; then
  scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" \
    "${CLANG_CL_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
fi

passed=0 failed=0 skipped=0
for suite in "${selected[@]}"; do
  echo "=== $suite ==="
  if [[ $suite == proof ]]; then
    if scripts/prove.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  else
    report=$PWD/build/$suite/junit.xml
    rm -f "$report"
    if cmake --preset "$suite" && cmake --build --preset "$suite"; then
      ctest --preset "$suite" --output-junit "$report" || true
    fi
    if [[ -f $report ]]; then
      read -r tests failures skips < <(python3 -c '
import sys, xml.etree.ElementTree as tree
suite = tree.parse(sys.argv[1]).getroot()
print(suite.get("tests"), suite.get("failures"), int(suite.get("skipped")) + int(suite.get("disabled")))
' "$report")
      passed=$((passed + tests - failures - skips))
      failed=$((failed + failures))
      skipped=$((skipped + skips))
    else
      echo "error: the $suite suite did not build; counted as one failed test" >&2
      failed=$((failed + 1))
    fi
  fi
  if $fail_fast && ((failed > 0)); then
    break
  fi
done
echo "total: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
