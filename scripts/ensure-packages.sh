#!/usr/bin/env bash
# ensure-packages.sh PACKAGE...: installs the Debian or Ubuntu packages that
# are missing. As root it runs apt-get; otherwise it prints the command to run
# and fails. Packages named NAME:i386 bring in the i386 architecture first.
set -euo pipefail

missing=()
for package in "$@"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if ! command -v apt-get >/dev/null; then
  echo "error: these packages are missing and this is not a Debian or Ubuntu system:" >&2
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
command="${add_arch}apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"

if [[ $(id -u) -ne 0 ]]; then
  echo "error: missing packages: ${missing[*]}" >&2
  echo "Install them as root, then run this command again:" >&2
  echo "  sudo sh -c '$command'" >&2
  exit 1
fi

echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
sh -c "$command"
