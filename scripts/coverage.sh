#!/usr/bin/env bash
# coverage.sh: line and branch coverage of routines/ from the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

scripts/ensure-packages.sh "${NATIVE_PACKAGES[@]}" "${COVERAGE_PACKAGES[@]}"
cmake --preset coverage --log-level=WARNING >/dev/null
cmake --build --preset coverage --target range_table_tests >&2
find build/coverage -name '*.gcda' -delete
build/coverage/bin/range_table_tests --gtest_brief=1 >&2
gcovr --root . --filter 'routines/' build/coverage
gcovr --root . --filter 'routines/' --branches build/coverage
