#!/usr/bin/env bash
# test.sh [--fail-fast] [SUITE...]: runs the named test suites, or all of them,
# each its CMake workflow preset (configure, build, test): the suites are the
# workflow presets of CMakePresets.json, each with its packages in
# scripts/packages.sh (SUITE_PACKAGES). It ends with
# "total: N passed, N failed, N skipped", added up from the JUnit reports the
# test presets write. A suite that does not build counts as one failed test.
# A failing suite stops the run only with --fail-fast. Exit status 1 when any
# test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

scripts/ensure-packages.sh "${TEST_SCRIPT_PACKAGES[@]}"
suite_list=$(suite_names)
mapfile -t suites <<<"$suite_list"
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

# The packages of every suite named, each once. A suite that needs one this
# distribution does not have fails, naming it; the others still run.
packages=()
for suite in "${selected[@]}"; do
  needed=$(suite_packages "$suite")
  mapfile -t -O "${#packages[@]}" packages <<<"$needed"
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
unavailable_list=$(mktemp)
trap 'rm -f "$unavailable_list"' EXIT
scripts/ensure-packages.sh --unavailable "$unavailable_list" "${packages[@]}"
unavailable=$(sort "$unavailable_list")

passed=0 failed=0 skipped=0 not_run=()
for suite in "${selected[@]}"; do
  echo "=== $suite ==="
  lacking=$(comm -12 <(suite_packages "$suite") <(echo "$unavailable") | paste -sd ' ')
  if [[ -n $lacking ]]; then
    message="the $suite suite needs $lacking, which this distribution does not have; counted as one failed test. \
Run it on a Debian release that has them, in a root of one made by scripts/in-debian.sh: \
scripts/in-debian.sh bookworm scripts/test.sh $suite"
    echo "error: $message" >&2
    not_run+=("$message")
    failed=$((failed + 1))
    if $fail_fast; then break; fi
    continue
  fi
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
for message in "${not_run[@]}"; do
  echo "error: $message" >&2
done
echo "total: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
