#!/bin/sh
# wine.sh BUILD_DIR PROGRAM [ARGUMENT...]: runs a Windows program under Wine
# as every part of this project does: in a 32-bit prefix of the build's own
# (BUILD_DIR/wine, created on first use), quietly, and without offering to
# install Mono or Gecko.
set -e
build_dir=$(cd "$1" && pwd)
shift
WINEPREFIX="$build_dir/wine" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  exec wine "$@"
