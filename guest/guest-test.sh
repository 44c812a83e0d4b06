#!/usr/bin/env bash
# The tests that run 32-bit Wine, on a kernel that starts no 32-bit programs:
# one boot of the guest (guest/guest.sh) serves every such test that ctest
# runs, the whole suite or a single test. The fixture's setup boots it, each
# test hands it its command and reports what the command did there, and the
# fixture's cleanup ends it.
#
# guest-test.sh --start SESSION BUILD_DIR SECONDS: boots the guest, sharing
#   BUILD_DIR, to serve SESSION (a directory inside BUILD_DIR, emptied
#   first) for at most SECONDS, and returns once it is ready. Fails with
#   guest.sh's reason when it does not boot. The guest also ends when the
#   process that ran this (ctest) does.
# guest-test.sh SESSION NAME COMMAND...: the test NAME. Runs COMMAND in the
#   guest, in this directory and with this environment, and hands back its
#   output and exit status. A skip (77) is a failure: 32-bit programs run
#   in the guest.
# guest-test.sh --stop SESSION: ends the guest once the commands running in
#   it have ended; fails with guest.sh's reason when the guest failed.
# guest-test.sh --serve SESSION: in the guest, runs each command handed to
#   it, side by side, until told to stop.
#
# SESSION is guest.sh's exchange directory: each side sees at once what the
# other writes there. A command is NAME.sh in SESSION/jobs, moved there
# whole; the guest writes NAME.log and then NAME.status.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=guest/guest-job.sh
source "$here/guest-job.sh"

guest_ended() {
  [[ -f $session/guest.status ]] || ! kill -0 "$(cat "$session/guest.pid")" 2>/dev/null
}

case "$1" in
  --start)
    session=$2 build_dir=$3 seconds=$4 caller=$PPID
    rm -rf "$session"
    mkdir -p "$session/jobs"
    (
      "$here/guest.sh" --timeout "$seconds" --exchange "$session" "$build_dir" "$0" --serve "$session" \
        >"$session/guest.out" 2>"$session/guest.err" &
      guest=$!
      while kill -0 "$guest" 2>/dev/null; do
        kill -0 "$caller" 2>/dev/null || kill "$guest" 2>/dev/null || true
        sleep 1
      done
      status=0
      wait "$guest" || status=$?
      echo "$status" >"$session/guest.status"
    ) </dev/null >/dev/null 2>&1 &
    echo $! >"$session/guest.pid"
    until [[ -f $session/ready ]]; do
      if guest_ended; then
        cat "$session/guest.out" "$session/guest.err"
        echo "guest-test.sh: the guest ended before it was ready"
        exit 1
      fi
      sleep 0.5
    done
    exit 0
    ;;

  --stop)
    session=$2
    [[ -f $session/guest.pid ]] || { echo "guest-test.sh: no guest was started in $session"; exit 1; }
    touch "$session/stop"
    while ! guest_ended; do
      sleep 0.5
    done
    cat "$session/guest.out" "$session/guest.err"
    status=$(cat "$session/guest.status" 2>/dev/null || echo 1)
    ((status == 0)) || echo "guest-test.sh: the guest failed (guest.sh's status $status)"
    exit "$status"
    ;;

  --serve)
    session=$2
    touch "$session/ready"
    while :; do
      for job in "$session"/jobs/*.sh; do
        [[ -f $job ]] || continue
        name=${job##*/}
        name=${name%.sh}
        mv "$job" "$session/$name.sh"
        (
          status=0
          # In a session of its own, which a cancel ends whole.
          setsid --wait bash "$session/$name.sh" >"$session/$name.log" 2>&1 || status=$?
          echo "$status" >"$session/$name.status.new"
          mv "$session/$name.status.new" "$session/$name.status"
        ) &
      done
      for cancel in "$session"/*.cancel; do
        [[ -f $cancel ]] || continue
        name=${cancel%.cancel}
        kill -TERM -- "-$(cat "$name.pid")" 2>/dev/null || true
        rm -f "$cancel"
      done
      [[ ! -f $session/stop ]] || break
      sleep 0.5
    done
    wait
    exit 0
    ;;
esac

session=$1 name=$2
shift 2
if [[ ! -f $session/ready ]] || guest_ended; then
  echo "guest-test.sh: no guest is running for $name; guest.start shows why"
  exit 1
fi
{
  printf 'echo "$$" >%q\n' "$session/$name.pid"
  echo 'set -e'
  guest_job_command "$@"
} >"$session/jobs/$name.new"
rm -f "$session/$name.status" "$session/$name.log"
trap 'touch "$session/$name.cancel"; exit 1' INT TERM
mv "$session/jobs/$name.new" "$session/jobs/$name.sh"
until [[ -f $session/$name.status ]]; do
  if guest_ended; then
    [[ ! -f $session/$name.log ]] || cat "$session/$name.log"
    echo "guest-test.sh: the guest ended before $name did; guest.stop shows why"
    exit 1
  fi
  sleep 0.5
done
cat "$session/$name.log"
status=$(cat "$session/$name.status")
echo "guest-test.sh: $name ran in the guest (Debian's kernel under QEMU) with exit status $status"
if ((status == 77)); then
  echo "guest-test.sh: in the guest, where 32-bit programs run, a skip is a failure"
  exit 1
fi
exit "$status"
