#!/bin/sh
# guest_fault_test.sh GUEST_DIR SHARE REASON GUEST_OPTION...: starts 32-bit
# Wine in a guest of guest/guest.sh with the options given, which must make
# the guest fail. Passes when guest.sh exits with 1 and names REASON, shows
# the guest's console log, and no process of the guest (one naming SHARE,
# as QEMU's command line does) is left.
set -u
guest_dir=$1 share=$2 reason=$3
shift 3
rm -rf "$share"
mkdir -p "$share"
errors=$share/stderr
status=0
"$guest_dir/guest.sh" --timeout 120 "$@" "$share" "$guest_dir/wine.sh" "$share" cmd /c exit 0 \
  </dev/null >"$share/stdout" 2>"$errors" || status=$?
cat "$errors"
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
[ "$status" = 1 ] || fail "guest.sh exited with $status, not 1"
grep -q -F "$reason" "$errors" || fail "guest.sh did not say: $reason"
grep -q "the end of the guest's console log:" "$errors" || fail "guest.sh showed no console log"
# One grep over every process's command line, listed here, before the
# subshell that runs grep exists: it would find itself.
set -- /proc/[0-9]*/cmdline
left=$(grep -l -a -F -- "path=$share," "$@" 2>/dev/null)
[ -z "$left" ] || fail "a guest's process is still running: $left"
[ "$failures" = 0 ]
