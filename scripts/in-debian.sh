#!/usr/bin/env bash
# in-debian.sh [--share-build] RELEASE [COMMAND [ARGUMENT...]]: runs COMMAND (a
# shell if none) in a root of Debian RELEASE (bookworm, trixie, ...), with this
# project at its own path inside it and the working directory the same as
# here (the project's top when here is outside it):
#   scripts/in-debian.sh trixie scripts/test.sh native
# The root is made on first use with debootstrap (minbase, from
# TESTBED_DEBIAN_MIRROR, by default Debian's own) in build/debian/RELEASE/root
# and kept; whoever comes while it is being made waits for it.
#   --share-build  the root sees this build/ as the project's build/, for
#                  running one program on the build's files (the proof's
#                  Frama-C). Without it the root has a build/ of its own,
#                  build/debian/RELEASE/build, so that no CMake cache or
#                  package a build made for one release is read by another.
# Making and entering a root (debootstrap, mounts, chroot) needs root, as the
# package installs do; anyone else gets an error saying so, and nothing is
# made. The mounts live in a mount namespace of their own, which ends with the
# command: nothing stays mounted, whatever way it ends.
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: scripts/in-debian.sh [--share-build] RELEASE [COMMAND [ARGUMENT...]]"

# The second half, in the new mount namespace: in-debian.sh --enter ROOT BUILD COMMAND...
if [[ ${1:-} == --enter ]]; then
  root=$2 build=$3
  shift 3
  # The root is a mount point of its own: a root entered from it can then
  # keep its own mounts private too.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  # The host's name servers as they are now, not as when the root was made.
  if [[ -f /etc/resolv.conf ]]; then
    touch "$root/etc/resolv.conf"
    mount --bind /etc/resolv.conf "$root/etc/resolv.conf"
  fi
  mkdir -p "$root$project" "$build"
  mount --bind "$project" "$root$project"
  mkdir -p "$root$project/build"
  mount --bind "$build" "$root$project/build"
  here=$PWD
  [[ $here == "$project" || $here == "$project"/* ]] || here=$project
  [[ $# -gt 0 ]] || set -- bash
  # The root's own programs, not those the caller's PATH finds first.
  # shellcheck disable=SC2016 # expanded by the root's shell
  exec env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    chroot "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$here" "$@"
fi

share_build=false
if [[ ${1:-} == --share-build ]]; then
  share_build=true
  shift
fi
if [[ $# -lt 1 || ! ${1:-} =~ ^[a-z]+$ ]]; then
  echo "$usage" >&2
  exit 2
fi
release=$1
shift

if [[ $(id -u) -ne 0 ]]; then
  echo "error: a Debian $release root is made with debootstrap and entered with mounts and chroot, which need root;" >&2
  echo "run this as root: sudo scripts/in-debian.sh $release ..." >&2
  exit 1
fi
for tool in debootstrap unshare chroot flock mountpoint; do
  if ! command -v "$tool" >/dev/null; then
    echo "error: in-debian.sh needs $tool: install the packages IN_DEBIAN_PACKAGES names in scripts/packages.sh" >&2
    exit 1
  fi
done

# A mount namespace's mounts stay private only where / is a mount point, as
# it is on any system and in a root this script enters, but not in a root
# entered by chroot alone: mounts made there could show outside it.
if ! mountpoint -q /; then
  echo "error: / here is not a mount point (a root entered by chroot alone), so the mounts of a Debian $release root made here could show outside it;" >&2
  echo "enter this root with scripts/in-debian.sh, or bind-mount it onto itself before chroot" >&2
  exit 1
fi

home=$project/build/debian/$release
root=$home/root
ready=$root/.testbed-root-ready
mkdir -p "$home"
if [[ ! -e $ready ]]; then
  exec 9>"$home/lock"
  flock 9
  if [[ ! -e $ready ]]; then
    echo "Making a Debian $release root in $root (a few minutes, once)" >&2
    # What an interrupted attempt left, never followed across a mount.
    rm -rf --one-file-system "$root"
    # debootstrap mounts proc and sys in the root it makes; in a namespace of
    # its own those mounts end with it, however it ends.
    if ! unshare -m --propagation private \
      debootstrap --variant=minbase "$release" "$root" "${TESTBED_DEBIAN_MIRROR:-http://deb.debian.org/debian}" \
      >"$home/debootstrap.log" 2>&1; then
      echo "error: debootstrap could not make a Debian $release root; the end of its log, $home/debootstrap.log:" >&2
      tail -n 20 "$home/debootstrap.log" >&2
      exit 1
    fi
    touch "$ready"
  fi
  exec 9>&-
fi

if $share_build; then
  mkdir -p "$project/build"
  build=$project/build
else
  build=$home/build
fi
exec unshare -m --propagation private "$0" --enter "$root" "$build" "$@"
