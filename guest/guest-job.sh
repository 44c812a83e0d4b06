# shellcheck shell=bash
# Sourced by guest.sh and guest-test.sh, which write the scripts that run a
# command in the guest.
#
# guest_job_command COMMAND...: the end of such a script: this process's
# environment, less what names the host's session alone and what the guest
# sets itself, then its current directory, then COMMAND in place of the
# script's shell.
guest_job_command() {
  export -p | grep -v -E '^declare -x (HOME|TMPDIR|XDG_RUNTIME_DIR|DISPLAY|OLDPWD|TESTBED_IN_GUEST|TESTBED_GUEST_SHARE)='
  printf 'cd %q\n' "$PWD"
  printf 'exec'
  printf ' %q' "$@"
  echo
}
