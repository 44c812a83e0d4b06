#!/usr/bin/env bash
# prove.sh: proves the range-table routines against the ACSL contracts in
# routines/range_table.h, with Frama-C's WP plug-in and the provers Z3 and
# CVC4: each contract, and the absence of runtime errors (out-of-bounds
# access, signed overflow, shifts, division) at every table size. It proves
# the source file the build compiles, as C, for the 32-bit x86 target.
# Prints WP's summary ("Proved goals: N / N") and fails unless every goal is
# proved.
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

# Each goal takes well under a second on one core; the timeout leaves room
# for a slow or busy machine, and every core runs a prover.
jobs=$(nproc)
log="$out/wp.log"
frama-c \
  -machdep x86_32 \
  -cpp-extra-args="-x c -I$PWD/routines" \
  routines/range_table.cpp \
  -wp -wp-rte \
  -wp-prover z3,cvc4 \
  -wp-auto wp:split,wp:bitwised,wp:bitrange \
  -wp-timeout 20 \
  -wp-par "$jobs" \
  -wp-session "$out/session" \
  -wp-cache none \
  -wp-msg-key shell \
  >"$log" 2>&1 || true

summary=$(grep -A4 '^\[wp\] Proved goals:' "$log" || true)
if [[ -z "$summary" ]]; then
  cat "$log" >&2
  echo "error: the proof did not run to its summary; see $log" >&2
  exit 1
fi
grep -E -A3 '^\[wp\] \[(Failed|Unknown|Timeout)\]|not tried|User Error' "$log" >&2 || true
echo "$summary"
read -r proved total < <(sed -n 's/^\[wp\] Proved goals: *\([0-9]*\) \/ \([0-9]*\)$/\1 \2/p' "$log")
if [[ "$proved" != "$total" || "$total" == 0 ]]; then
  echo "error: $((total - proved)) of $total goals not proved; see $log" >&2
  exit 1
fi
