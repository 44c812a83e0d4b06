#!/bin/sh
# wine.sh [--win64] [--debug CHANNELS] [--server] BUILD_DIR PROGRAM [ARGUMENT...]:
# runs a Windows program under Wine as every part of this project does: in a
# prefix of the build's own (BUILD_DIR/wine, created on first use), quietly,
# and without offering to install Mono or Gecko.
#   --win64           a 64-bit prefix, run by wine64; without it, a 32-bit one.
#   --debug CHANNELS  Wine's debug channels (WINEDEBUG) instead of none.
#   --server          run the prefix's wineserver with the arguments instead
#                     of a program: "--server BUILD_DIR -k" stops it.
# wine.sh [--win64] --where: prints where such programs run: "host",
# "guest" or "none" (nowhere).
#
# Wine runs 32-bit Windows programs through a 32-bit Linux loader, which a
# kernel without IA-32 emulation refuses to start. There this runs Wine in a
# virtual machine of Debian's own kernel instead (cmake/guest.sh), with
# BUILD_DIR as its writable share. TESTBED_WINE_GUEST=1 does so on any
# kernel, to show that the two give the same results; TESTBED_WINE_GUEST=0
# never does, and a 32-bit program then exits with 77, which the tests
# report as skipped. wine64 runs 64-bit programs on every x86-64 kernel.
#
# In the guest (TESTBED_IN_GUEST=1, set by guest.sh) the prefix is kept in
# the guest's memory, under /tmp/wine-prefixes: made on a 9p share it takes
# four times as long.
set -e
arch=win32
loader=/usr/lib/wine/wine
debug=-all
server=false
while :; do
  case "$1" in
    --win64) arch=win64 loader=/usr/lib/wine/wine64; shift ;;
    --debug) debug=$2; shift 2 ;;
    --server) server=true; shift ;;
    *) break ;;
  esac
done

# Where this kernel starts 32-bit programs: "host", "guest" or "none".
where_32bit() {
  if [ -n "${TESTBED_IN_GUEST:-}" ]; then
    echo host
  elif [ "${TESTBED_WINE_GUEST:-}" = 1 ]; then
    echo guest
  elif LC_ALL=C /usr/lib/wine/wine --version 2>&1 | grep -q "Exec format error"; then
    if [ "${TESTBED_WINE_GUEST:-}" = 0 ]; then echo none; else echo guest; fi
  else
    echo host
  fi
}

if [ "$1" = --where ]; then
  if [ "$arch" = win64 ]; then echo host; else where_32bit; fi
  exit 0
fi

if [ "$arch" = win32 ]; then
  case $(where_32bit) in
    none)
      echo "wine.sh: this kernel does not run 32-bit programs (IA-32 emulation is off) and TESTBED_WINE_GUEST=0 keeps Wine out of a guest, so Wine cannot start" >&2
      exit 77 ;;
    guest)
      # A guest's wineserver ends with the guest.
      ! $server || exit 0
      exec "$(dirname "$0")/guest.sh" "$1" "$0" --debug "$debug" "$@" ;;
  esac
fi

build_dir=$(cd "$1" && pwd)
shift
prefix=$build_dir/wine
export WINEARCH="$arch" WINEDEBUG="$debug" WINEDLLOVERRIDES="mscoree,mshtml="
if [ -n "${TESTBED_IN_GUEST:-}" ]; then
  # Making a prefix takes a minute or more on the guest's emulated CPU: the
  # first is made once, left unused, and each prefix starts as its copy.
  prefixes=/tmp/wine-prefixes
  prefix=$prefixes$prefix
  mkdir -p "$prefixes" "${prefix%/*}"
  exec 8>"$prefixes/.lock"
  flock 8
  fresh=$prefixes/fresh-$arch
  if [ ! -d "$prefix" ]; then
    if [ ! -d "$fresh" ]; then
      WINEPREFIX=$fresh wineboot --init
      WINEPREFIX=$fresh wineserver --wait
    fi
    cp -a "$fresh" "$prefix"
  fi
  exec 8>&-
fi
export WINEPREFIX="$prefix"
if $server; then
  exec wineserver "$@"
fi
# wine picks the loader by the prefix; wine64 is named, as the 32-bit one
# may be installed yet unable to start.
if [ "$arch" = win64 ]; then
  exec "$loader" "$@"
fi
exec wine "$@"
