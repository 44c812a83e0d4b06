#!/usr/bin/env bash
# ensure-packages.sh [--unavailable FILE] PACKAGE...: installs the Debian
# packages that are missing. As root it runs apt-get, which waits for another
# apt to let go of its lock; otherwise it prints the command to run and fails.
# Packages named NAME:i386 bring in the i386 architecture first.
# A package this distribution does not have fails the run, naming it; with
# --unavailable, such packages are written to FILE, one a line, the others
# installed, and the run succeeds: the caller decides what cannot run.
set -euo pipefail

unavailable_file=
if [[ ${1:-} == --unavailable ]]; then
  unavailable_file=$2
  shift 2
  : >"$unavailable_file"
fi

missing=()
for package in "$@"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if ! command -v apt-get >/dev/null; then
  echo "error: these packages are missing and this is not a Debian system:" >&2
  echo "  ${missing[*]}" >&2
  exit 1
fi

needs_i386=false
for package in "${missing[@]}"; do
  [[ "$package" == *:i386 ]] && needs_i386=true
done
add_arch=""
if $needs_i386 && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_arch="dpkg --add-architecture i386 && "
fi
# How long apt waits for another apt's lock, in seconds.
lock_timeout=900
apt="apt-get -o DPkg::Lock::Timeout=$lock_timeout"

if [[ $(id -u) -ne 0 ]]; then
  echo "error: missing packages: ${missing[*]}" >&2
  echo "Install them as root, then run this command again:" >&2
  echo "  sudo sh -c '${add_arch}apt-get update && apt-get install -y --no-install-recommends ${missing[*]}'" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive LC_ALL=C
# apt-get update does not wait for the package lists' lock as install waits
# for dpkg's: it is tried again while another apt holds that lock.
deadline=$((SECONDS + lock_timeout))
until output=$(sh -c "${add_arch}$apt update" 2>&1); do
  if [[ $output != *"Could not get lock"* ]] || ((SECONDS >= deadline)); then
    printf '%s\n' "$output" >&2
    echo "error: apt-get update failed" >&2
    exit 1
  fi
  echo "Waiting for another apt to let go of the package lists' lock" >&2
  sleep 5
done
printf '%s\n' "$output"
available=() unavailable=()
for package in "${missing[@]}"; do
  candidate=$(apt-cache policy "$package" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  if [[ -n $candidate && $candidate != "(none)" ]]; then
    available+=("$package")
  else
    unavailable+=("$package")
  fi
done
if [[ ${#unavailable[@]} -gt 0 ]]; then
  if [[ -z $unavailable_file ]]; then
    echo "error: this distribution has no package ${unavailable[*]}" >&2
    exit 1
  fi
  printf '%s\n' "${unavailable[@]}" >"$unavailable_file"
fi
if [[ ${#available[@]} -gt 0 ]]; then
  echo "Installing missing packages: ${available[*]}"
  $apt install -y --no-install-recommends "${available[@]}"
fi
