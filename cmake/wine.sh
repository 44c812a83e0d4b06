#!/bin/sh
# wine.sh [--win64] [--debug CHANNELS] [--server] BUILD_DIR PROGRAM [ARGUMENT...]:
# runs a Windows program under Wine as every part of this project does: in a
# prefix of the build's own (BUILD_DIR/wine, created on first use), quietly,
# and without offering to install Mono or Gecko.
#   --win64           a 64-bit prefix, run by wine64; without it, a 32-bit one.
#   --debug CHANNELS  Wine's debug channels (WINEDEBUG) instead of none.
#   --server          run the prefix's wineserver with the arguments instead
#                     of a program: "--server BUILD_DIR -k" stops it.
#
# Wine runs 32-bit Windows programs through a 32-bit Linux loader, which a
# kernel without IA-32 emulation refuses to start. Nothing can run such a
# program there, so this exits with 77, which the tests report as skipped,
# instead of failing as though the program were wrong. With
# TESTBED_NO_32BIT_PROGRAMS=1 it does so on any kernel, to show what such a
# machine runs. wine64 runs 64-bit programs on every x86-64 kernel.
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

if [ "$arch" = win32 ]; then
  if [ "${TESTBED_NO_32BIT_PROGRAMS:-}" = 1 ]; then
    echo "wine.sh: TESTBED_NO_32BIT_PROGRAMS=1 says this machine runs no 32-bit programs, so 32-bit Wine is not started" >&2
    exit 77
  fi
  if [ -x "$loader" ] && ! "$loader" --version >/dev/null 2>&1 &&
     LC_ALL=C "$loader" --version 2>&1 | grep -q "Exec format error"; then
    echo "wine.sh: this kernel does not run 32-bit programs (IA-32 emulation is off), so Wine cannot start" >&2
    exit 77
  fi
fi

build_dir=$(cd "$1" && pwd)
shift
export WINEPREFIX="$build_dir/wine" WINEARCH="$arch" WINEDEBUG="$debug" WINEDLLOVERRIDES="mscoree,mshtml="
if $server; then
  exec wineserver "$@"
fi
# wine picks the loader by the prefix; wine64 is named, as the 32-bit one
# may be installed yet unable to start.
if [ "$arch" = win64 ]; then
  exec "$loader" "$@"
fi
exec wine "$@"
