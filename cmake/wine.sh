#!/bin/sh
# wine.sh BUILD_DIR PROGRAM [ARGUMENT...]: runs a Windows program under Wine
# as every part of this project does: in a 32-bit prefix of the build's own
# (BUILD_DIR/wine, created on first use), quietly, and without offering to
# install Mono or Gecko.
#
# Wine runs 32-bit Windows programs through a 32-bit Linux loader, which a
# kernel without IA-32 emulation refuses to start. Nothing can run such a
# program there, so this exits with 77, which the tests report as skipped,
# instead of failing as though the program were wrong.
set -e
loader=/usr/lib/wine/wine
if [ -x "$loader" ] && ! "$loader" --version >/dev/null 2>&1 &&
   LC_ALL=C "$loader" --version 2>&1 | grep -q "Exec format error"; then
  echo "wine.sh: this kernel does not run 32-bit programs (IA-32 emulation is off), so Wine cannot start" >&2
  exit 77
fi
build_dir=$(cd "$1" && pwd)
shift
WINEPREFIX="$build_dir/wine" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  exec wine "$@"
