#!/bin/sh
# The tests that run 32-bit Wine, on a kernel that starts no 32-bit programs:
# all of them run in one boot of the guest (cmake/guest.sh), and each is
# then reported on the host as its own test, passed or failed.
#
# guest-test.sh --run RESULTS BUILD_DIR CTEST: the fixture. Boots the guest
#   and runs there, with CTEST, BUILD_DIR's tests labelled wine32, each of
#   which records its output and exit status in RESULTS. Fails only when the
#   guest does (with guest.sh's reason and the guest's console log): a
#   failed test is its own test's failure.
# guest-test.sh RESULTS NAME COMMAND...: the test NAME. In the guest it runs
#   COMMAND and records; on the host it reports what the guest recorded.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

if [ "$1" = --run ]; then
  results=$2 build_dir=$3 ctest=$4
  if [ -z "${TESTBED_IN_GUEST:-}" ]; then
    rm -rf "$results"
    mkdir -p "$results"
    # Room for the first Wine prefix and every test's own time limit.
    exec "$here/guest.sh" --timeout 1500 "$build_dir" "$0" "$@"
  fi
  "$ctest" --test-dir "$build_dir" --label-regex '^wine32$' --fixture-exclude-setup '^guest$' \
    --parallel 2 --output-on-failure || true
  exit 0
fi

results=$1 name=$2
shift 2
if [ -n "${TESTBED_IN_GUEST:-}" ]; then
  status=0
  "$@" >"$results/$name.log" 2>&1 || status=$?
  echo "$status" >"$results/$name.status"
  cat "$results/$name.log"
  exit "$status"
fi
if [ ! -f "$results/$name.status" ]; then
  echo "guest-test.sh: $name did not run in the guest; guest.wine_tests shows why"
  exit 1
fi
cat "$results/$name.log"
status=$(cat "$results/$name.status")
echo "guest-test.sh: $name ran in the guest (Debian's kernel under QEMU) with exit status $status"
if [ "$status" = 77 ]; then
  echo "guest-test.sh: in the guest, where 32-bit programs run, a skip is a failure"
  exit 1
fi
exit "$status"
