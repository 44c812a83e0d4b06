#!/usr/bin/env bash
# prove.sh [CTEST OPTION...]: the proof of the routines alone, the tests that
# tests/proof/CMakeLists.txt registers: configures and builds the proof
# preset, then runs its tests with the options given, such as
# -R '^proof\.routines\.' for the routines' proofs (see tests/proof/README.md).
#
# prove.sh --function NAME [--machdep x86_32|x86_64]: proves one function
# alone, a routine of routines/range_table.cpp or a function of
# tests/proof/port_table_caller.c, on the machine model given or on both; it
# configures the proof preset and registers the provers, and runs no test.
#
# prove.sh --refresh: proves every goal afresh with both provers, then each
# weakened clause's goals without it, and rewrites tests/proof/goal_steps.txt,
# the record of each goal's prover and steps, and
# tests/proof/weakened_goals.txt, the goals that fail without each clause.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/prove.sh [CTEST OPTION...]" >&2
  echo "       scripts/prove.sh --function NAME [--machdep x86_32|x86_64]" >&2
  echo "       scripts/prove.sh --refresh" >&2
  exit 2
}

mode=ctest function='' machdeps=(x86_32 x86_64)
case "${1-}" in
  --function)
    mode=function
    [[ $# -ge 2 && -n $2 ]] || usage
    function=$2
    shift 2
    if [[ $# -gt 0 ]]; then
      [[ $# -eq 2 && $1 == --machdep ]] || usage
      case $2 in x86_32|x86_64) machdeps=("$2") ;; *) echo "error: no machine model '$2'" >&2; usage ;; esac
    fi ;;
  --refresh)
    mode=refresh
    [[ $# -eq 1 ]] || usage ;;
esac

source scripts/packages.sh
mapfile -t packages < <(suite_packages proof)
scripts/ensure-packages.sh "${packages[@]}"

cmake --preset proof
proof=build/proof/tests/proof
case $mode in
  ctest)
    cmake --build --preset proof
    exec ctest --preset proof "$@" ;;
  function)
    cmake --build --preset proof --target proof_provers
    exec "$proof/contract_proof.sh" --out "$proof/function.$function" function "$function" "${machdeps[@]}" ;;
  refresh)
    cmake --build --preset proof --target proof_provers
    exec "$proof/contract_proof.sh" --out "$proof/refresh" refresh x86_32 x86_64 ;;
esac
