#!/bin/sh
# wine.sh [--win64] [--debug CHANNELS] [--server] [--copy-of DIR] BUILD_DIR PROGRAM [ARGUMENT...]:
# runs a Windows program under Wine as every part of this project does: in a
# prefix of the build's own (BUILD_DIR/wine, created on first use), quietly,
# and without offering to install Mono or Gecko.
#   --win64           a 64-bit prefix, run by wine64; without it, a 32-bit one.
#   --debug CHANNELS  Wine's debug channels (WINEDEBUG) instead of none.
#   --server          run the prefix's wineserver with the arguments instead
#                     of a program: "--server BUILD_DIR -k" stops it.
#   --copy-of DIR     a prefix made on the host starts as a copy of DIR's,
#                     if DIR has one, instead of being made anew.
# wine.sh [--win64] --where: prints where such programs run: "host",
# "guest" or "none" (nowhere).
#
# Wine runs 32-bit Windows programs through a 32-bit Linux loader, which a
# kernel without IA-32 emulation refuses to start. There this runs Wine in a
# virtual machine of Debian's own kernel instead (guest/guest.sh), with
# BUILD_DIR as its writable share. TESTBED_WINE_GUEST=1 does so on any
# kernel, to show that the two give the same results; TESTBED_WINE_GUEST=0
# never does, and a 32-bit program then exits with 77, which the tests
# report as skipped. wine64 runs 64-bit programs on every x86-64 kernel.
#
# Whether the kernel starts 32-bit programs is found by starting one, a
# tiny program built here with binutils, beside its 64-bit twin, which must
# start. 32-bit Wine is Debian's wine32:i386; without it a 32-bit program
# fails, naming the package.
#
# In the guest (TESTBED_IN_GUEST=1, set by guest.sh) the prefix is kept in
# the guest's memory, under /tmp/wine-prefixes: made on a 9p share it takes
# four times as long. Each starts as a copy of a fresh one, which is made
# once and kept in the guest's share (TESTBED_GUEST_SHARE), by Wine's
# version, for the guest's next boots.
set -e
arch=win32
loader=/usr/lib/wine/wine
debug=-all
server=false
copy_of=
while :; do
  case "$1" in
    --win64) arch=win64 loader=/usr/lib/wine/wine64; shift ;;
    --debug) debug=$2; shift 2 ;;
    --server) server=true; shift ;;
    --copy-of) copy_of=$2; shift 2 ;;
    *) break ;;
  esac
done

# Whether this kernel starts 32-bit programs: the exit status of a 32-bit
# program that exits with 0, once its 64-bit twin has shown that programs
# built here start at all.
kernel_runs_32bit() {
  probe=$(cd "$(dirname "$0")/.." && pwd)/build
  mkdir -p "$probe"
  probe=$(mktemp -d "$probe/.ia32-probe.XXXXXX")
  # shellcheck disable=SC2016 # assembly: $ marks an immediate
  printf '.globl _start\n_start:\nmovl $1, %%eax\nxorl %%ebx, %%ebx\nint $0x80\n' >"$probe/exit32.s"
  # shellcheck disable=SC2016
  printf '.globl _start\n_start:\nmovl $60, %%eax\nxorl %%edi, %%edi\nsyscall\n' >"$probe/exit64.s"
  if ! { as --32 -o "$probe/exit32.o" "$probe/exit32.s" && ld -m elf_i386 -o "$probe/exit32" "$probe/exit32.o" &&
    as --64 -o "$probe/exit64.o" "$probe/exit64.s" && ld -m elf_x86_64 -o "$probe/exit64" "$probe/exit64.o"; }; then
    rm -rf "$probe"
    echo "wine.sh: binutils (as, ld) cannot build the 32-bit program that shows whether this kernel starts them" >&2
    exit 1
  fi
  if ! "$probe/exit64" 2>/dev/null; then
    rm -rf "$probe"
    echo "wine.sh: a program built in ${probe%/*} does not start; it must be on a file system that runs programs" >&2
    exit 1
  fi
  status=0
  "$probe/exit32" 2>/dev/null || status=$?
  rm -rf "$probe"
  return "$status"
}

# Where this kernel starts 32-bit programs: "host", "guest" or "none".
where_32bit() {
  if [ -n "${TESTBED_IN_GUEST:-}" ]; then
    echo host
  elif [ "${TESTBED_WINE_GUEST:-}" = 1 ]; then
    echo guest
  elif ! kernel_runs_32bit; then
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
  if [ ! -e "$loader" ]; then
    echo "wine.sh: 32-bit Wine is not installed ($loader is missing): install Debian's wine32:i386 (apt-get install wine32:i386, after dpkg --add-architecture i386)" >&2
    exit 1
  fi
  where=$(where_32bit)
  case $where in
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
# No Mono or Gecko; and no Wayland driver (Wine 9 and later), which
# complains on standard error outside a Wayland session whatever WINEDEBUG
# says.
export WINEARCH="$arch" WINEDEBUG="$debug" WINEDLLOVERRIDES="mscoree,mshtml,winewayland.drv="
# wine picks the loader by the prefix; wine64 is named, as the 32-bit one
# may be installed yet unable to start.
wine=wine
[ "$arch" = win32 ] || wine=$loader

# make_prefix DIR: makes a Wine prefix in DIR. Wine announces what it made
# and updated, whatever WINEDEBUG says: its messages are shown only when it
# fails, so that a program run on a terminal shows nothing but its own.
make_prefix() {
  log=$(mktemp)
  if ! WINEPREFIX=$1 "$wine" wineboot --init >"$log" 2>&1 ||
    ! WINEPREFIX=$1 wineserver --wait >>"$log" 2>&1; then
    echo "wine.sh: Wine could not make its prefix $1; it said:" >&2
    cat "$log" >&2
    rm -rf "$1" "$log"
    exit 1
  fi
  rm -f "$log"
}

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
      version=$(wine --version | tr -c 'A-Za-z0-9.~+\n-' _)
      saved=${TESTBED_GUEST_SHARE:?}/guest-wine-prefix-$arch-$version.tar
      # A saved prefix that cannot be read whole is made again.
      if ! { [ -f "$saved" ] && mkdir "$fresh.new" && tar -C "$fresh.new" -xf "$saved" 2>/dev/null &&
        mv "$fresh.new" "$fresh"; }; then
        rm -rf "$fresh.new" "$fresh"
        make_prefix "$fresh"
        rm -f "${saved%-"$version".tar}"-*.tar
        # Another guest may be saving its own at the same time, or reading
        # it (a program run alone beside the tests' guest): each writes a
        # file of its own, flushes it to the host and only then renames it
        # into place, so that a whole copy stands. dd writes it past the
        # guest's cache, a megabyte a write; written through the cache, it
        # took nine times as long on the emulated CPU.
        partial=$(mktemp "$saved.XXXXXX")
        pipe=$(mktemp -u)
        mkfifo "$pipe"
        dd if="$pipe" of="$partial" bs=1M iflag=fullblock oflag=direct status=none &
        tar -C "$fresh" -cf "$pipe" .
        wait "$!"
        rm -f "$pipe"
        sync "$partial"
        mv -f "$partial" "$saved"
      fi
    fi
    cp -a "$fresh" "$prefix"
    # One Wine session for all the programs the guest runs in this prefix
    # in its life: a server and its services take a minute to start on the
    # emulated CPU, and would start again after each program ended. The
    # guest's power-off ends it.
    $server || WINEPREFIX=$prefix wineserver --persistent 8>&-
  fi
  exec 8>&-
elif ! $server; then
  # Made once, by the first of the programs started together.
  exec 8>"$build_dir/.wine.lock"
  flock 8
  if [ ! -d "$prefix" ]; then
    # A copy is made in a second, a prefix in a minute.
    if [ -n "$copy_of" ] && [ -d "$copy_of/wine" ]; then
      rm -rf "$prefix.new"
      cp -a "$copy_of/wine" "$prefix.new"
      mv "$prefix.new" "$prefix"
    else
      make_prefix "$prefix"
    fi
  fi
  exec 8>&-
fi
export WINEPREFIX="$prefix"
if $server; then
  exec wineserver "$@"
fi
exec "$wine" "$@"
