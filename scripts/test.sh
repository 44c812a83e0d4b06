#!/usr/bin/env bash
# test.sh [--fail-fast] [SUITE...]: runs the named test suites, or all of them,
# each its CMake workflow preset (configure, build, test), and ends with
# "total: N passed, N failed, N skipped", added up from the JUnit reports the
# test presets write. A suite that does not build counts as one failed test.
# A failing suite stops the run only with --fail-fast. Exit status 1 when any
# test failed.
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

# The native suite compiles the routines with every compiler the others use.
packages=("${REPORT_PACKAGES[@]}")
for suite in "${selected[@]}"; do
  if [[ $suite == proof ]]; then
    packages+=("${PROOF_PACKAGES[@]}")
  else
    packages+=("${NATIVE_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" "${CLANG_CL_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}")
  fi
done
scripts/ensure-packages.sh "${packages[@]}"

passed=0 failed=0 skipped=0
for suite in "${selected[@]}"; do
  echo "=== $suite ==="
  report=build/$suite/junit.xml
  rm -f "$report"
  cmake --workflow --preset "$suite" || true
  if [[ -f $report ]]; then
    # A test counts as skipped only when it skipped itself (its
    # SKIP_RETURN_CODE) or is disabled; one that ctest did not run, because a
    # fixture it needs failed or its program is missing, counts as failed.
    read -r tests failures skips disabled < <(xmllint --xpath 'concat(
      count(/testsuite/testcase), " ",
      count(/testsuite/testcase[@status="fail" or (@status="notrun" and not(skipped[starts-with(@message, "SKIP_")]))]), " ",
      count(/testsuite/testcase[@status="notrun" and skipped[starts-with(@message, "SKIP_")]]), " ",
      count(/testsuite/testcase[@status="disabled"]))' "$report")
    skips=$((skips + disabled))
    passed=$((passed + tests - failures - skips)) failed=$((failed + failures)) skipped=$((skipped + skips))
  else
    echo "error: the $suite suite did not build or run; counted as one failed test" >&2
    failed=$((failed + 1))
  fi
  if $fail_fast && ((failed > 0)); then
    break
  fi
done
echo "total: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
