#!/usr/bin/env bash
# guest_run_test.sh GUEST_DIR SHARE CASE: a run of guest/guest.sh that must end
# in its time and say why, leaving no QEMU running. The cases:
#   endless-input  standard input never ends: guest.sh --timeout 20 ends
#                  within it, saying so, and the command does not start.
#   timeout-output the command prints, then hangs: guest.sh --timeout 300 ends
#                  within it, saying so, after what the command printed.
#   kernel-oops    the guest's kernel crashes (sysrq) after the command has
#                  printed: guest.sh says so, after what it printed.
#   setup-fails    the current directory is not in the guest (the guest's own
#                  /tmp hides it): the job stops at its cd, with the shell's
#                  message, and the command does not run.
# The limits of the cases that boot the guest leave room for a boot on an
# emulated CPU that shares a busy machine: minutes, where an idle one takes
# under one.
set -u
guest_dir=$1 share=$2 case=$3
rm -rf "$share"
mkdir -p "$share"
out=$share/stdout err=$share/stderr
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
expect() { # FILE TEXT
  grep -q -F -- "$2" "$1" || fail "$(basename "$1") does not say: $2"
}

# guest_run COMMAND: guest.sh runs the shell command within the case's time
# limit, its output into out and err and its exit status into status.
guest_run() {
  "$guest_dir/guest.sh" --timeout "$limit" "$share" sh -c "$1" >"$out" 2>"$err" || status=$?
}

started=$SECONDS
status=0
case "$case" in
  endless-input)
    limit=20
    mkfifo "$share/input"
    # This shell holds the writing end open: the input never ends.
    exec 3<>"$share/input"
    guest_run 'echo the-command-ran' <"$share/input"
    exec 3>&-
    expect "$err" "standard input did not end within $limit seconds"
    ! grep -q the-command-ran "$out" || fail "the command ran"
    ;;
  timeout-output)
    limit=300
    guest_run 'echo printed-before-the-hang; echo written-to-stderr >&2; sleep 600' </dev/null
    expect "$err" "the guest did not finish within $limit seconds"
    expect "$out" printed-before-the-hang
    expect "$err" written-to-stderr
    ;;
  kernel-oops)
    limit=300
    guest_run 'echo printed-before-the-oops; echo c >/proc/sysrq-trigger; sleep 600' </dev/null
    expect "$err" "the guest's kernel oopsed"
    expect "$err" "the end of the guest's console log:"
    expect "$out" printed-before-the-oops
    ;;
  setup-fails)
    limit=300
    elsewhere=$(mktemp -d /tmp/guest-run-test.XXXXXX)
    cd "$elsewhere" || exit 2
    guest_run 'echo the-command-ran' </dev/null
    cd - >/dev/null || exit 2
    rmdir "$elsewhere"
    expect "$err" "cd: $elsewhere"
    ! grep -q the-command-ran "$out" || fail "the command ran"
    ;;
  *)
    echo "guest_run_test.sh: no case $case" >&2
    exit 2
    ;;
esac
elapsed=$((SECONDS - started))
cat "$out" "$err"
[[ $status == 1 ]] || fail "guest.sh exited with $status, not 1"
((elapsed <= limit + 5)) || fail "guest.sh took $elapsed seconds, past its time limit of $limit"
for process in /proc/[0-9]*; do
  if tr '\0' ' ' 2>/dev/null <"$process/cmdline" | grep -q -F "path=$share,"; then
    fail "a guest's process is still running: ${process#/proc/}"
  fi
done
[[ $failures == 0 ]]
