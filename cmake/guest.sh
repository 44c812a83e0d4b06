#!/usr/bin/env bash
# guest.sh [OPTION...] SHARE COMMAND [ARGUMENT...]: runs COMMAND in a virtual
# machine of Debian's own x86-64 kernel, which runs 32-bit programs whatever
# the host's kernel does, and hands back its standard output, standard error
# and exit status.
#
# The guest sees the host's root filesystem read-only and SHARE, a directory
# on the host, writable, each at its own path, so the command runs in the
# current directory on the host's own programs and files. /tmp, /run and
# HOME (/tmp/home) are the guest's memory. The environment is this one's,
# with TESTBED_IN_GUEST=1 added.
#
# On a terminal the command runs on the guest's console, which is this
# terminal; otherwise standard input is read first and given to it as a
# file. Exit status: the command's; 1 with the reason and the guest's
# console log on standard error when the guest fails (it does not boot, the
# kernel oopses, the share cannot be mounted, the time runs out).
#   --timeout SECONDS  stop the guest after that long (default: no limit).
#   --cpu MODEL        QEMU's CPU model (default qemu64). A model with SMAP,
#                      such as max, makes the kernel oops on every 32-bit
#                      process it returns to.
#   --modules "NAME..."  the kernel modules the initramfs loads, in order
#                      (default: those for virtio and 9p).
#   --memory SIZE      the guest's memory (default 4G: three Wine prefixes
#                      live in it).
#
# The kernel and its modules come from Debian's linux-image-amd64, fetched
# with apt-get download into build/guest-kernel on first use. QEMU runs
# without KVM (TCG) and is never left running.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

timeout=0 cpu=qemu64 memory=4G
modules="virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci 9pnet 9pnet_virtio netfs fscache 9p"
while [[ ${1:-} == --* ]]; do
  case "$1" in
    --timeout) timeout=$2 ;;
    --cpu) cpu=$2 ;;
    --modules) modules=$2 ;;
    --memory) memory=$2 ;;
    *) echo "guest.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [[ $# -lt 2 ]]; then
  echo "usage: guest.sh [--timeout SECONDS] [--cpu MODEL] [--modules \"NAME...\"] [--memory SIZE] SHARE COMMAND [ARGUMENT...]" >&2
  exit 2
fi
share=$(cd "$1" && pwd)
shift
source_dir=$(cd "$here/.." && pwd)
# The kernel's command line carries the paths, split at white space.
if [[ $share =~ [[:space:]] || $PWD =~ [[:space:]] || $source_dir =~ [[:space:]] ]]; then
  echo "guest.sh: the shared directory, the current directory and the project's own must have no white space in their paths" >&2
  exit 2
fi

# Debian's current kernel for amd64, unpacked once; concurrent first runs
# wait for the one that fetches it.
kernel_dir=$source_dir/build/guest-kernel
mkdir -p "$kernel_dir"
exec 9>"$kernel_dir/.lock"
flock 9
if [[ ! -f $kernel_dir/vmlinuz ]]; then
  package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
  if [[ -z $package ]]; then
    echo "guest.sh: apt-cache names no kernel that linux-image-amd64 depends on; run apt-get update" >&2
    exit 1
  fi
  echo "guest.sh: fetching $package into $kernel_dir" >&2
  rm -rf "$kernel_dir/unpacked" "$kernel_dir"/*.deb
  (cd "$kernel_dir" && apt-get download -q "$package" >&2)
  dpkg-deb -x "$kernel_dir"/"$package"_*.deb "$kernel_dir/unpacked"
  rm -f "$kernel_dir"/*.deb
  ln -sf unpacked/boot/"vmlinuz-${package#linux-image-}" "$kernel_dir/vmlinuz"
fi
exec 9>&-

run=$(mktemp -d "$share/.guest-run.XXXXXX")
qemu_pid=
# shellcheck disable=SC2317 # run by the traps below
stop() {
  if [[ -n $qemu_pid ]]; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap stop EXIT
trap 'exit 1' INT TERM HUP

# The initramfs: busybox, /init and the modules, in the order they load.
mkdir -p "$run/initramfs/bin" "$run/initramfs/modules"
cp /bin/busybox "$run/initramfs/bin/busybox"
cp "$here/guest-init.sh" "$run/initramfs/init"
for module in $modules; do
  file=$(find "$kernel_dir/unpacked/lib/modules" -name "$module.ko" | head -n 1)
  if [[ -z $file ]]; then
    echo "guest.sh: the kernel in $kernel_dir has no module $module" >&2
    exit 1
  fi
  cp "$file" "$run/initramfs/modules/"
done
echo "$modules" >"$run/initramfs/modules/order"
(cd "$run/initramfs" && find . | busybox cpio -o -H newc 2>/dev/null) >"$run/initramfs.cpio"
rm -rf "$run/initramfs"

interactive=false
[[ -t 0 && -t 1 ]] && interactive=true
{
  # The host's environment, less what names the host's session alone.
  export -p | grep -v -E '^declare -x (HOME|TMPDIR|XDG_RUNTIME_DIR|DISPLAY|OLDPWD)='
  echo 'export HOME=/tmp/home TESTBED_IN_GUEST=1'
  echo 'mkdir -p /tmp/home'
  printf 'cd %q\n' "$PWD"
  $interactive || printf 'exec <%q >%q 2>%q\n' "$run/stdin" "$run/stdout" "$run/stderr"
  printf 'exec'
  printf ' %q' "$@"
  echo
} >"$run/job.sh"

# The guest runs nothing but the command: no mitigations between its
# processes, and no zeroing of every allocation, each of which costs much on
# an emulated CPU. An oops panics, and QEMU ends.
command_line="console=ttyS0 panic=-1 oops=panic mitigations=off init_on_alloc=0 testbed.share=$share testbed.run=$run testbed.source=$source_dir"
qemu=(qemu-system-x86_64 -nodefaults -no-user-config -no-reboot -display none
  -accel "tcg,thread=multi" -cpu "$cpu" -smp 2 -m "$memory"
  -kernel "$kernel_dir/vmlinuz" -initrd "$run/initramfs.cpio"
  -virtfs "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap"
  -virtfs "local,path=$share,mount_tag=share,security_model=none,multidevs=remap")
# Named, standard input stays the terminal's, not /dev/null, for QEMU in the
# background.
if $interactive; then
  "${qemu[@]}" -append "$command_line quiet" \
    -chardev "stdio,id=console,logfile=$run/console.log" -serial chardev:console <&0 &
else
  cat >"$run/stdin"
  "${qemu[@]}" -append "$command_line" -serial "file:$run/console.log" </dev/null &
fi
qemu_pid=$!

fault=
if ((timeout > 0)); then
  waited=0
  while kill -0 "$qemu_pid" 2>/dev/null && ((waited < timeout)); do
    sleep 1
    waited=$((waited + 1))
  done
  kill -0 "$qemu_pid" 2>/dev/null && fault="the guest did not finish within $timeout seconds"
fi
[[ -z $fault ]] || kill "$qemu_pid" 2>/dev/null || true
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=

if [[ -z $fault && -f $run/status ]]; then
  $interactive || { cat "$run/stdout"; cat "$run/stderr" >&2; }
  exit "$(cat "$run/status")"
fi
log=$run/console.log
[[ -f $log ]] || log=/dev/null
if [[ -z $fault ]]; then
  fault=$(grep -a -m 1 -o 'testbed guest: .*' "$log" | sed 's/^testbed guest: //;s/\r$//' || true)
fi
if [[ -z $fault ]] && grep -a -q -E 'Oops|BUG:|Kernel panic' "$log"; then
  fault="the guest's kernel oopsed"
  if grep -a -q 'supervisor read access in user mode' "$log"; then
    fault+=" on a supervisor read of user memory: the CPU model ($cpu) has SMAP, which this kernel cannot run 32-bit programs with; use qemu64 or max,-smap"
  fi
fi
[[ -n $fault ]] || fault="the guest stopped (QEMU's status $qemu_status) before the command ended"
saved=$share/guest-console.log
sed 's/\r$//' "$log" >"$saved"
echo "guest.sh: $fault" >&2
if ! $interactive; then
  echo "guest.sh: the end of the guest's console log:" >&2
  tail -n 40 "$saved" >&2
fi
echo "guest.sh: the guest's whole console log: $saved" >&2
exit 1
