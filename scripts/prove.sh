#!/usr/bin/env bash
# prove.sh: proves the range-table routines against the ACSL contracts in
# routines/range_table.h, with Frama-C's WP plug-in and the provers Z3 and
# CVC4: each contract, and the absence of runtime errors (out-of-bounds
# access, signed overflow, invalid shifts) at every table size. It proves the
# source file the build compiles, parsed as C, for the 32-bit x86 target.
# Prints WP's summary and a total ("Proved goals: N / N"), and fails unless
# every goal is proved.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/ensure-packages.sh "${PROOF_PACKAGES[@]}"

out=build/proof
mkdir -p "$out"

# The provers are registered in a configuration of the project's own, so
# that nothing outside the work tree is read or written.
export WHY3CONFIG="$PWD/$out/why3.conf"
if [[ ! -s "$WHY3CONFIG" ]]; then
  why3 config detect >"$out/why3-detect.log" 2>&1 || {
    cat "$out/why3-detect.log" >&2
    exit 1
  }
fi

# Most goals take well under a second; the slowest, about the entries that
# an insertion moves, have taken up to 45 seconds on a busy machine, so the
# timeout leaves them twice that. Every core runs a prover.
jobs=$(nproc)

# wp PASS [WP OPTION]...: one WP run over the selected goals, logged to
# build/proof/PASS.log.
wp() {
  local pass=$1
  shift
  frama-c \
    -machdep x86_32 \
    -cpp-extra-args="-x c -I$PWD/routines" \
    routines/range_table.cpp \
    -wp -wp-rte \
    -wp-prover z3,cvc4 \
    -wp-timeout 90 \
    -wp-par "$jobs" \
    -wp-cache none \
    "$@" >"$out/$pass.log" 2>&1 || true
}

# Two passes over disjoint sets of goals. The masks of the branch-free
# lookup (the goals named "mask", and the lemma they use) are proved by WP's
# own simplifier, which folds the two values a mask can take, and by its
# bitwise tactics. Every other goal needs each local kept as one variable
# (-wp-no-let), so that the provers see an index and the entry it selects as
# the same term.
masks=mask,RangeTableMaskKeeps
wp masks -wp-prop="$masks" -wp-timeout 10 -wp-auto wp:split,wp:bitwised,wp:bitrange
wp rest -wp-prop="-${masks//,/,-}" -wp-no-let

proved=0
total=0
for pass in masks rest; do
  log="$out/$pass.log"
  summary=$(grep -A4 '^\[wp\] Proved goals:' "$log" || true)
  if [[ -z "$summary" ]]; then
    cat "$log" >&2
    echo "error: the proof did not run to its summary; see $log" >&2
    exit 1
  fi
  grep -E -A3 '^\[wp\] \[(Failed|Unknown|Timeout)\]|not tried|User Error' "$log" >&2 || true
  echo "$pass: $summary"
  read -r p t < <(sed -n 's/^\[wp\] Proved goals: *\([0-9]*\) \/ \([0-9]*\)$/\1 \2/p' "$log")
  proved=$((proved + p))
  total=$((total + t))
done
echo "Proved goals: $proved / $total"
if [[ "$proved" != "$total" || "$total" == 0 ]]; then
  echo "error: $((total - proved)) of $total goals not proved; see $out/*.log" >&2
  exit 1
fi
