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
#   weakened  copies of the header with one named contract clause deleted:
#             each must fail the goal it names, of the caller's proof for
#             what Initialize, Find and Insert give, of the routines' own
#             proof for the building blocks' clauses and every requires
#             clause, so that no clause is too weak or unneeded unnoticed.
#
# Reads each run's totals from WP's JSON report, prints them and a total
# ("Proved goals: N / N"), and fails unless every goal is proved and every
# weakened contract is caught ("Weakened contracts caught: N / N").
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/ensure-packages.sh "${PROOF_PACKAGES[@]}"

out=build/proof
rm -rf "$out/weakened" "$out/control"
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
# Frama-C 25 has no -wp-memlimit and passes Why3 only its debug flags
# (-wp-why3-opt), so the limit can only live in this file.
sed -i 's/^memlimit = .*/memlimit = 4000/' "$WHY3CONFIG"

# Most goals take well under a second; the slowest, about the entries that
# an insertion moves, take up to a minute on a quiet machine. The timeout
# leaves them room on a busy one. Every core runs a prover.
jobs=$(nproc)
timeout=300

# wp REPORT MACHDEP INCLUDE_DIR SOURCE [WP OPTION]...: one WP run, its JSON
# report in REPORT and its log beside it.
wp() {
  local report=$1 machdep=$2 include=$3 source=$4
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
    -wp-report-json "$report" \
    "$@" >"${report%.json}.log" 2>&1 || true
}

# goals REPORT: prints "PROVED TOTAL" of a WP run; "0 0", and its log,
# if it did not run to its report.
goals() {
  if [[ ! -s "$1" ]]; then
    tail -20 "${1%.json}.log" >&2
    echo "error: the proof did not run to its report; see ${1%.json}.log" >&2
    echo "0 0"
    return
  fi
  jq -r '.["wp:global"]["wp:main"] | "\(.valid // 0) \(.total // 0)"' "$1"
}

# unproved REPORT: the goals of a WP run that are not proved, one a line.
unproved() {
  jq -r '.["wp:functions"][] | to_entries[]
         | select(.key != "wp:section" and (.value["wp:main"].valid // 0) < .value["wp:main"].total)
         | .key' "$1"
}

# prove REPORT MACHDEP INCLUDE_DIR PROOF [WP OPTION]...: one WP run of a
# proof against the header in INCLUDE_DIR: "routines", the source beside
# that header, or "caller". The routines' own proof needs each local kept
# as one variable (-wp-no-let), so that the provers see an index and the
# entry it selects as the same term. The caller stores its tables as words
# cast to RANGE_TABLE *, which the default memory model cannot follow.
prove() {
  local report=$1 machdep=$2 include=$3 proof=$4
  shift 4
  if [[ $proof == caller ]]; then
    wp "$report" "$machdep" "$include" tests/proof/port_table_caller.c -wp-model Typed+cast "$@"
  else
    wp "$report" "$machdep" "$include" "$include/range_table.cpp" -wp-no-let "$@"
  fi
}

# Each weakened contract: the routine, the clause deleted from its contract
# ("name", or "behavior.name" in a behavior), the proof that must then fail
# (caller or routines), and the function and named goal that fail.
weakened=(
  "RangeTableInitialize frame caller PortTableScenario others_kept"
  "RangeTableInitialize empty caller PortTableScenario initialized"
  "RangeTableInitialize zeroed caller PortTableScenario unused_zero"

  "RangeTableInsert frame caller PortTableScenario others_kept"
  "RangeTableInsert invalid.result caller PortTableScenario zero_length"
  "RangeTableInsert invalid.unchanged caller PortTableScenario refused_entry"
  "RangeTableInsert full.result caller FullTable full"
  "RangeTableInsert full.unchanged caller FullTable full_kept"
  "RangeTableInsert inserted.count caller PortTableScenario first"
  "RangeTableInsert inserted.bounds caller PortClaim mem_access"
  "RangeTableInsert inserted.start caller PortTableScenario first_entry"
  "RangeTableInsert inserted.end caller PortTableScenario first_entry"
  "RangeTableInsert inserted.id caller PortTableScenario first_entry"
  "RangeTableInsert inserted.below caller PortTableScenario kept_below"
  "RangeTableInsert inserted.moved_up caller PortTableScenario moved_up"
  "RangeTableInsert inserted.sorted caller PortTableScenario second"

  "RangeTableFind empty caller EmptyTable empty_lookup"
  "RangeTableFind bisection caller PortTableScenario find_3"
  "RangeTableFind bounds caller PortAccess in_use"
  "RangeTableFind holds caller PortAccess holds"
  "RangeTableFind none caller PortAccess none_holds"

  "RangeTableAppend frame routines RangeTableInsert invalid.unchanged"
  "RangeTableAppend invalid.result routines RangeTableInsert invalid.result"
  "RangeTableAppend invalid.count_kept routines RangeTableInsert invalid.unchanged"
  "RangeTableAppend invalid.slot_kept routines RangeTableInsert invalid.unchanged"
  "RangeTableAppend full.result routines RangeTableInsert full.result"
  "RangeTableAppend full.count_kept routines RangeTableInsert full.unchanged"
  "RangeTableAppend appended.result routines RangeTableInsert inserted.id"
  "RangeTableAppend appended.count routines RangeTableInsert inserted.count"
  "RangeTableAppend appended.start routines RangeTableInsert inserted.start"
  "RangeTableAppend appended.end routines RangeTableInsert inserted.end"
  "RangeTableAppend appended.id routines RangeTableInsert inserted.id"

  "RangeCompareValue frame routines RangeTableFind frame"
  "RangeCompareValue order routines RangeTableFind bisection"
  "RangeCompare frame routines RangeTableFindInsertPosition frame"
  "RangeCompare order routines RangeTableFindInsertPosition above"
  "RangeTableFindInsertPosition frame routines RangeTableInsert inserted.count"
  "RangeTableFindInsertPosition bounds routines RangeTableInsert ordered"
  "RangeTableFindInsertPosition placed routines RangeTableInsert in_place"

  # A requires clause deleted strengthens the contract for callers; the
  # routine's own proof, or its callers' in the routines, must then fail.
  "RangeTableInitialize header routines RangeTableInitialize mem_access"
  "RangeTableInitialize slots routines RangeTableInitialize mem_access"
  "RangeTableAppend writable routines RangeTableAppend mem_access"
  "RangeTableAppend indexable routines RangeTableAppend appended.result"
  "RangeCompareValue readable routines RangeCompareValue mem_access"
  "RangeCompare readable routines RangeCompare mem_access"
  "RangeTableFind readable routines RangeTableFind mem_access"
  "RangeTableFindInsertPosition readable routines RangeTableFindInsertPosition mem_access"
  "RangeTableInsert writable routines RangeTableInsert writable"
  "RangeTableInsert indexable routines RangeTableInsert indexable"
)
# Clauses whose deletion no proof can catch, each with its reason.
exempt=(
  "RangeTableFind unindexable: no table past 0x80000000 entries fits in a 32-bit address space, and RangeTableInsert never fills one"
  "RangeTableFind frame: without it Frama-C gives the prototype the frame of its const pointer, which is the same"
  "RangeTableFindInsertPosition short: RangeTableInsert, its one caller, calls it on one entry or more, where bounds already gives 0 for one"
)
# A weakened run gives its one goal this long. Each goal is also proved
# within it against the intact header, so that a weakened run fails for
# the deleted clause, not for want of time.
weakened_timeout=20

# weaken ROUTINE CLAUSE: prints routines/range_table.h without the clause
# of ROUTINE's contract named CLAUSE ("name" or "behavior.name"), or fails
# unless exactly one clause has that name.
weaken() {
  awk -v routine="$1" -v clause="$2" '
    function flush(is_target,   i, line, behavior, deleting) {
      behavior = ""
      for (i = 1; i <= n; i++) {
        line = contract[i]
        if (match(line, /^[ \t]*behavior [A-Za-z_0-9]+:/)) {
          behavior = line
          sub(/^[ \t]*behavior /, "", behavior)
          sub(/:.*/, "", behavior)
        }
        if (is_target && line ~ "^[ \t]*(requires|assigns|ensures) " name ":" &&
            behavior == wanted_behavior) {
          deleting = 1
          found++
        }
        if (!deleting) print line
        if (deleting && line ~ /;[ \t]*$/) deleting = 0
      }
      n = 0
    }
    BEGIN {
      name = clause
      wanted_behavior = ""
      if (index(clause, ".")) {
        wanted_behavior = substr(clause, 1, index(clause, ".") - 1)
        name = substr(clause, index(clause, ".") + 1)
      }
    }
    /^\/\*@/ { in_contract = 1 }
    in_contract {
      contract[++n] = $0
      if ($0 ~ /\*\//) { in_contract = 0; ended = 1 }
      next
    }
    ended {
      flush(index($0, " " routine "(") > 0)
      ended = 0
    }
    { print }
    END {
      if (found != 1) {
        printf "error: %s has %d clauses named %s\n", routine, found, clause > "/dev/stderr"
        exit 1
      }
    }
  ' routines/range_table.h
}

# goal_options FUNCTION GOAL: WP's options that select FUNCTION's goal
# named GOAL ("name", or "behavior.name" in a behavior).
goal_options() {
  if [[ $2 == *.* ]]; then
    echo "-wp-fct $1 -wp-bhv ${2%%.*} -wp-prop=${2#*.}"
  else
    echo "-wp-fct $1 -wp-prop=$2"
  fi
}

# weakened_run ID ROUTINE CLAUSE PROOF FUNCTION GOAL: one weakened run.
weakened_run() {
  local dir="$out/weakened/$1"
  mkdir -p "$dir"
  weaken "$2" "$3" >"$dir/range_table.h"
  cp routines/range_table.cpp "$dir/"
  prove "$dir/run.json" x86_32 "$PWD/$dir" "$4" $(goal_options "$5" "$6") \
    -wp-timeout "$weakened_timeout" -wp-par 2
}

# control_run PROOF FUNCTION GOAL...: the goals against the intact header.
control_run() {
  local proof=$1 function=$2 dir="$out/control/$1-$2" goals
  shift 2
  goals=$(printf '%s\n' "$@" | sed 's/.*\.//' | paste -sd, -)
  mkdir -p "$dir"
  prove "$dir/run.json" x86_32 "$PWD/routines" "$proof" -wp-fct "$function" -wp-prop="$goals" \
    -wp-timeout "$weakened_timeout" -wp-par 2
}
export -f wp prove weaken goal_options weakened_run control_run
export out jobs timeout weakened_timeout

# Every deletion must name an existing clause before any prover runs.
for entry in "${weakened[@]}"; do
  read -r routine clause _ <<<"$entry"
  weaken "$routine" "$clause" >/dev/null
done

runs=(routines-x86_32 caller-x86_32 routines-x86_64 caller-x86_64)
# The two proofs of a machine model share the cores: the slowest goals of
# the routines' proof then overlap the many short ones of the caller's.
pair=()
for run in "${runs[@]}"; do
  IFS=- read -r proof machdep <<<"$run"
  prove "$out/$run.json" "$machdep" "$PWD/routines" "$proof" &
  pair+=($!)
  if [[ ${#pair[@]} == 2 ]]; then
    wait "${pair[@]}"
    pair=()
  fi
done

# The weakened runs go side by side, one goal each, once the main runs
# are done: beside them, on a machine of two cores, a goal that takes a
# few seconds alone could pass its timeout.
{
  i=0
  for entry in "${weakened[@]}"; do
    read -r routine clause proof function goal <<<"$entry"
    echo "weakened_run $i $routine $clause $proof $function $goal"
    i=$((i + 1))
  done
  for target in $(printf '%s\n' "${weakened[@]}" | awk '{print $3 ":" $4}' | sort -u); do
    IFS=: read -r proof function <<<"$target"
    echo "control_run $proof $function $(printf '%s\n' "${weakened[@]}" |
      awk -v p="$proof" -v f="$function" '$3 == p && $4 == f {print $5}' | sort -u | paste -sd' ' -)"
  done
} | xargs -P "$jobs" -I{} bash -c '{}'

proved=0
total=0
for run in "${runs[@]}"; do
  read -r p t < <(goals "$out/$run.json")
  unproved "$out/$run.json" | sed "s/^/not proved, $run: /" >&2
  echo "${run%-*}, ${run#*-}: $p / $t goals proved"
  [[ $t != 0 ]] || total=$((total + 1))
  proved=$((proved + p))
  total=$((total + t))
done

controls_failed=0
for target in $(printf '%s\n' "${weakened[@]}" | awk '{print $3 ":" $4}' | sort -u); do
  IFS=: read -r proof function <<<"$target"
  report="$out/control/$proof-$function/run.json"
  read -r p t < <(goals "$report")
  if [[ "$t" == 0 || "$p" != "$t" ]]; then
    unproved "$report" | sed "s/^/control, $proof: not proved within ${weakened_timeout}s against the intact header: /" >&2
    controls_failed=$((controls_failed + 1))
  fi
done

caught=0
i=0
for entry in "${weakened[@]}"; do
  read -r routine clause proof function goal <<<"$entry"
  read -r p t < <(goals "$out/weakened/$i/run.json")
  if [[ "$t" == 0 || "$p" == "$t" ]]; then
    echo "weakened, $routine $clause: $function's $goal proved ($p / $t goals), so the $proof proof cannot tell" >&2
  else
    echo "weakened, $routine $clause: $function's $goal not proved, as it must not be ($p / $t goals)"
    caught=$((caught + 1))
  fi
  i=$((i + 1))
done
for entry in "${exempt[@]}"; do
  echo "exempt, ${entry%%:*}:${entry#*:}"
done

echo "Proved goals: $proved / $total"
echo "Weakened contracts caught: $caught / ${#weakened[@]}"
if [[ "$proved" != "$total" || "$total" == 0 ]]; then
  echo "error: $((total - proved)) of $total goals not proved; see $out/*.log" >&2
  exit 1
fi
if [[ "$controls_failed" != 0 ]]; then
  echo "error: goals of the weakened runs are not proved in time even against the intact header; see $out/control/" >&2
  exit 1
fi
if [[ "$caught" != "${#weakened[@]}" ]]; then
  echo "error: a proof passed with a clause deleted; see $out/weakened/" >&2
  exit 1
fi
