#!/usr/bin/env bash
# prove.sh [CTEST OPTION...]: the proof of the routines alone, the tests that
# tests/proof/CMakeLists.txt registers: configures and builds the proof
# preset, then runs its tests with the options given, such as
# -R '^proof\.routines\.' for the routines' proofs (see the README).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
mapfile -t packages < <(suite_packages proof)
scripts/ensure-packages.sh "${packages[@]}"

cmake --preset proof
cmake --build --preset proof
exec ctest --preset proof "$@"
