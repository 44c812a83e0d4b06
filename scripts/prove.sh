#!/usr/bin/env bash
# prove.sh: proves the range-table routines with Frama-C's WP plug-in and the
# provers Z3 and CVC4, on the 32-bit and the 64-bit x86 machine models:
#
#   routines  routines/range_table.cpp, the file the build compiles, parsed
#             as C, against the ACSL contracts in routines/range_table.h:
#             each contract, and the absence of runtime errors (out-of-bounds
#             access, signed overflow, invalid shifts) at every table size.
#   caller    tests/proof/port_table_caller.c, a driver's calls proved from
#             the header's contracts alone.
#   weakened  the caller's proof against copies of the header with one
#             contract weakened: each must fail the goal it names, so that
#             contracts too weak for a caller cannot pass unnoticed.
#
# Prints WP's summary of each run and a total ("Proved goals: N / N"), and
# fails unless every goal is proved and every weakened contract is caught.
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
# Why3 stops a prover at 1000 MB by default; Z3 needs more on the goals
# about an insertion's moved entries, and reports running out of memory.
sed -i 's/^memlimit = .*/memlimit = 4000/' "$WHY3CONFIG"

# Most goals take well under a second. The slowest, about the entries that
# an insertion moves, take up to a minute on a quiet machine and have taken
# two on a busy one; the timeout leaves them room. Every core runs a prover.
jobs=$(nproc)
timeout=300

# wp LOG MACHDEP INCLUDE_DIR SOURCE [WP OPTION]...: one WP run, logged to LOG.
wp() {
  local log=$1 machdep=$2 include=$3 source=$4
  shift 4
  frama-c \
    -machdep "$machdep" \
    -cpp-extra-args="-x c -I$include" \
    "$source" \
    -wp -wp-rte \
    -wp-prover z3,cvc4 \
    -wp-timeout "$timeout" \
    -wp-par "$jobs" \
    -wp-cache none \
    "$@" >"$log" 2>&1 || true
}

# proved_goals LOG: prints "PROVED TOTAL" from a WP log, or fails with the log.
proved_goals() {
  local counts
  counts=$(sed -n 's/^\[wp\] Proved goals: *\([0-9]*\) \/ \([0-9]*\)$/\1 \2/p' "$1")
  if [[ -z "$counts" ]]; then
    cat "$1" >&2
    echo "error: the proof did not run to its summary; see $1" >&2
    return 1
  fi
  echo "$counts"
}

proved=0
total=0
# The routines' own proof needs each local kept as one variable
# (-wp-no-let), so that the provers see an index and the entry it selects
# as the same term. The caller stores its tables as words cast to
# RANGE_TABLE *, which the default memory model cannot follow.
for machdep in x86_32 x86_64; do
  for run in routines caller; do
    log="$out/$run-$machdep.log"
    if [[ $run == routines ]]; then
      wp "$log" "$machdep" "$PWD/routines" routines/range_table.cpp -wp-no-let
    else
      wp "$log" "$machdep" "$PWD/routines" tests/proof/port_table_caller.c -wp-model Typed+cast
    fi
    read -r p t < <(proved_goals "$log")
    grep -E -A3 '^\[wp\] \[(Failed|Unknown|Timeout)\]|not tried|User Error' "$log" >&2 || true
    echo "$run, $machdep: $p / $t goals proved"
    proved=$((proved + p))
    total=$((total + t))
  done
done

# Each weakened contract: a name, the sed substitution that weakens the
# header, and the caller's function and goal that must then fail. The runs
# go side by side, one goal each. With the header as it is, each of these
# goals is proved within a second; a prover that is still at it after 30
# has lost the thread.
weakened=(
  # Insert says nothing of the last entry it moves up.
  "insert-moved-entries|s/ensures \\\\forall integer i; \\\\result < i < Table->Count ==>/ensures \\\\forall integer i; \\\\result < i < Table->Count - 1 ==>/|PortTableScenario|moved_up"
  # Find no longer names the entry its bisection stops at.
  "find-bisection|s/\\\\result == RangeBisect(Table, Value, 0, Table->Count);/\\\\true;/|PortTableScenario|find_3"
  # Insert may write the slot past Capacity when the table is full.
  "insert-assigns-past-capacity|s/\\\\min(Table->Count, Table->Capacity - 1)/Table->Count/|FullTable|@assigns"
)
for entry in "${weakened[@]}"; do
  IFS='|' read -r name substitution function goal <<<"$entry"
  dir="$out/weakened/$name"
  mkdir -p "$dir"
  sed "$substitution" routines/range_table.h >"$dir/range_table.h"
  if cmp -s routines/range_table.h "$dir/range_table.h"; then
    echo "error: weakening $name changed nothing in routines/range_table.h" >&2
    exit 1
  fi
  wp "$dir/caller.log" x86_32 "$PWD/$dir" tests/proof/port_table_caller.c -wp-model Typed+cast \
    -wp-fct "$function" -wp-prop="$goal" -wp-timeout 30 &
done
wait
caught=0
for entry in "${weakened[@]}"; do
  IFS='|' read -r name _ function goal <<<"$entry"
  read -r p t < <(proved_goals "$out/weakened/$name/caller.log")
  if [[ "$t" == 0 || "$p" == "$t" ]]; then
    echo "weakened, $name: $function's $goal proved ($p / $t goals), so the caller's proof cannot tell" >&2
  else
    echo "weakened, $name: $function's $goal not proved, as it must not be ($p / $t goals)"
    caught=$((caught + 1))
  fi
done

echo "Proved goals: $proved / $total"
echo "Weakened contracts caught: $caught / ${#weakened[@]}"
if [[ "$proved" != "$total" || "$total" == 0 ]]; then
  echo "error: $((total - proved)) of $total goals not proved; see $out/*.log" >&2
  exit 1
fi
if [[ "$caught" != "${#weakened[@]}" ]]; then
  echo "error: the caller's proof passed with a weakened contract; see $out/weakened/" >&2
  exit 1
fi
