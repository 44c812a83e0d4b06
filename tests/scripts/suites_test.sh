#!/usr/bin/env bash
# suites_test.sh SOURCE_DIR SCRATCH_DIR: the suites are the workflow presets
# of CMakePresets.json, each with its packages in scripts/packages.sh. Each
# case runs suite_names, suite_packages or proof_where on the project's
# presets or on a copy of them changed as the case says.
set -u
source_dir=$1 scratch=$2
# shellcheck source=scripts/packages.sh
source "$source_dir/scripts/packages.sh"
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# presets CASE EDIT: a directory holding the project's presets with the
# Python statement EDIT applied to them (p, the parsed file).
presets() {
  local dir=$scratch/$1
  rm -rf "$dir"
  mkdir -p "$dir"
  /usr/bin/python3 - "$source_dir/CMakePresets.json" "$dir/CMakePresets.json" "$2" <<'PYTHON'
import json, sys
p = json.load(open(sys.argv[1]))
exec(sys.argv[3])
json.dump(p, open(sys.argv[2], "w"), indent=2)
PYTHON
  echo "$dir"
}

# expect_names CASE DIR NAMES...: suite_names in DIR succeeds with NAMES.
expect_names() {
  local case=$1 dir=$2 output
  shift 2
  output=$(cd "$dir" && suite_names 2>&1) || fail "$case: suite_names failed: $output"
  [[ $output == "$(printf '%s\n' "$@")" ]] || fail "$case: suite_names gave: $output"
}

# expect_error CASE DIR TEXT: suite_names in DIR fails, saying TEXT.
expect_error() {
  local output
  if output=$(cd "$2" && suite_names 2>&1); then
    fail "$1: suite_names passed: $output"
  elif [[ $output != *"$3"* ]]; then
    fail "$1: suite_names did not say \"$3\": $output"
  fi
}

extra='p["workflowPresets"].append({"name": "extra", "steps": [{"type": "configure", "name": "native"}]})'

# The project's own presets, in their order, as the file states them.
mapfile -t workflows < <(/usr/bin/python3 -c 'import json, sys
print("\n".join(w["name"] for w in json.load(open(sys.argv[1]))["workflowPresets"]))' "$source_dir/CMakePresets.json")
expect_names project "$source_dir" "${workflows[@]}"
# A workflow preset without packages, and packages for no preset.
expect_error "preset without packages" "$(presets no-packages "$extra")" \
  "the workflow preset 'extra' has no packages"
expect_error "packages without a preset" \
  "$(presets no-preset 'p["workflowPresets"] = [w for w in p["workflowPresets"] if w["name"] != "fuzz"]')" \
  "packages for 'fuzz', which is no workflow preset"
# A preset and its packages are all a new suite takes.
SUITE_PACKAGES[extra]="NATIVE_PACKAGES"
expect_names "new suite" "$(presets new-suite "$extra")" "${workflows[@]}" extra
packages=$(suite_packages extra) || fail "new suite: suite_packages failed"
[[ $packages == *shellcheck* ]] || fail "new suite: its packages lack the native ones: $packages"
unset 'SUITE_PACKAGES[extra]'

# An entry naming no group, and a suite with no entry.
native=${SUITE_PACKAGES[native]}
SUITE_PACKAGES[native]="NATIVE_PACKAGES NO_SUCH_PACKAGES"
output=$(suite_packages native 2>&1) && fail "unknown group: suite_packages passed: $output"
[[ $output == *"'NO_SUCH_PACKAGES' for the suite 'native', which is no group"* ]] ||
  fail "unknown group: suite_packages said: $output"
SUITE_PACKAGES[native]=$native
output=$(suite_packages no-such-suite 2>&1) && fail "unknown suite: suite_packages passed: $output"

# Where the proof runs, as TESTBED_PROOF_ROOT says, and the packages that
# follow from it.
for case in "1 root debootstrap" "0 host frama-c-base"; do
  read -r setting where package <<<"$case"
  output=$(TESTBED_PROOF_ROOT=$setting proof_where) || fail "TESTBED_PROOF_ROOT=$setting: proof_where failed"
  [[ $output == "$where" ]] || fail "TESTBED_PROOF_ROOT=$setting: proof_where said '$output', not $where"
  output=$(TESTBED_PROOF_ROOT=$setting suite_packages proof)
  grep -qx "$package" <<<"$output" || fail "TESTBED_PROOF_ROOT=$setting: the proof's packages lack $package: $output"
done
output=$(TESTBED_PROOF_ROOT=yes proof_where 2>&1) && fail "TESTBED_PROOF_ROOT=yes: proof_where passed: $output"
[[ $output == *"may be 1"* ]] || fail "TESTBED_PROOF_ROOT=yes: proof_where said: $output"
output=$(TESTBED_PROOF_ROOT=yes suite_packages proof 2>&1) &&
  fail "TESTBED_PROOF_ROOT=yes: suite_packages passed: $output"

if ((failures > 0)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "every case passed"
