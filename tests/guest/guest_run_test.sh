#!/usr/bin/env bash
# guest_run_test.sh GUEST_DIR SHARE CASE: a run of guest/guest.sh that must end
# in its time and say why, leaving no QEMU running. The cases:
#   endless-input  standard input never ends: guest.sh --timeout 5 ends
#                  within it, saying so, and the command does not start.
#   timeout-output the command prints, then hangs: guest.sh --timeout 20 ends
#                  within it of the command's start, saying so, after what
#                  the command printed.
#   boot-timeout   the guest cannot boot in time: guest.sh --boot-timeout 1
#                  ends, saying so, and the command does not run. Its time
#                  is not checked: the boot's includes the host's own
#                  preparation, which the host's load stretches past any
#                  grace.
#   kernel-oops    the guest's kernel crashes (sysrq) after the command has
#                  printed: guest.sh says so, after what it printed.
#   setup-fails    the current directory is not in the guest (the guest's own
#                  /tmp hides it): the job stops at its cd, with the shell's
#                  message, and the command does not run.
# A time is checked from the host's clock, with a few seconds' grace for
# the host to see the limit pass and stop QEMU; a boot's own length, which
# the machine's load sets, is checked by none of them.
set -u
guest_dir=$1 share=$2 case=$3
rm -rf "$share"
mkdir -p "$share/exchange"
out=$share/stdout err=$share/stderr
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
expect() { # FILE TEXT
  grep -q -F -- "$2" "$1" || fail "$(basename "$1") does not say: $2"
}
grace=5
# within SECONDS_SINCE LIMIT WHAT: fails unless SECONDS_SINCE is within LIMIT
# and the grace.
within() {
  (($1 <= $2 + grace)) || fail "guest.sh ended $1 seconds after $3, past its limit of $2"
}

# guest_run OPTION... COMMAND: guest.sh runs the shell command with the
# options given, its output into out and err and its exit status into
# status. The exchange directory, uncached, is where the command marks
# that it started: the file's time is the host's.
guest_run() {
  local command=${*: -1}
  "$guest_dir/guest.sh" --exchange "$share/exchange" "${@:1:$#-1}" "$share" sh -c "$command" \
    >"$out" 2>"$err" || status=$?
}
mark_start="touch $share/exchange/command-started"

started=$SECONDS
status=0
case "$case" in
  endless-input)
    mkfifo "$share/input"
    # This shell holds the writing end open: the input never ends.
    exec 3<>"$share/input"
    guest_run --timeout 5 'echo the-command-ran' <"$share/input"
    exec 3>&-
    within $((SECONDS - started)) 5 "its start"
    expect "$err" "standard input did not end within 5 seconds"
    ! grep -q the-command-ran "$out" || fail "the command ran"
    ;;
  timeout-output)
    guest_run --timeout 20 "$mark_start; echo printed-before-the-hang; echo written-to-stderr >&2; sleep 600" </dev/null
    if [[ -f $share/exchange/command-started ]]; then
      within $(($(date +%s) - $(date -r "$share/exchange/command-started" +%s))) 20 "the command's start"
    else
      fail "the command did not start"
    fi
    expect "$err" "the command did not finish within 20 seconds of its start"
    expect "$out" printed-before-the-hang
    expect "$err" written-to-stderr
    ;;
  boot-timeout)
    guest_run --boot-timeout 1 "$mark_start" </dev/null
    expect "$err" "the guest did not boot within 1 seconds"
    [[ ! -f $share/exchange/command-started ]] || fail "the command ran"
    ;;
  kernel-oops)
    guest_run --timeout 30 'echo printed-before-the-oops; echo c >/proc/sysrq-trigger; sleep 600' </dev/null
    expect "$err" "the guest's kernel oopsed"
    expect "$err" "the end of the guest's console log:"
    expect "$out" printed-before-the-oops
    ;;
  setup-fails)
    elsewhere=$(mktemp -d /tmp/guest-run-test.XXXXXX)
    cd "$elsewhere" || exit 2
    guest_run --timeout 30 'echo the-command-ran' </dev/null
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
cat "$out" "$err"
[[ $status == 1 ]] || fail "guest.sh exited with $status, not 1"
# One grep over every process's command line, listed here, before the
# subshell that runs grep exists: it would find itself.
processes=(/proc/[0-9]*/cmdline)
left=$(grep -l -a -F -- "path=$share," "${processes[@]}" 2>/dev/null)
[ -z "$left" ] || fail "a guest's process is still running: $left"
[[ $failures == 0 ]]
